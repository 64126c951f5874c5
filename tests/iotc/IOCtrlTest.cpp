// Control-message payloads: exact lengths and offsets, and safe reads of short
// or lying replies.
#include <gtest/gtest.h>

#include "iotc/ioctrl/IOCtrl.h"

using namespace ioctrl;

// Encodes one tagDevInfo and checks each field at its byte offset, then checks one byte in each of
// several other messages.
TEST(IOCtrl, LayoutsPutEachFieldAtItsOffset) {
    tagDevInfo info;
    info.deviceKind = 3;
    info.lang = 7;
    info.odm = 0x01020304;
    info.devId = "DEV";
    info.ptzFlag = 1;
    info.version = "20190101000000";
    info.model = "QX-1";
    info.vendor = tagDevInfo::VendorCode("HNRW");
    const auto b = info.Encode();
    // The whole record is a fixed 156 bytes, whatever the lengths of the strings put in.
    ASSERT_EQ(b.size(), 156u);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[3], 7);
    // odm 0x01020304 is stored little-endian over bytes 4 to 7, so the lowest byte 0x04 comes
    // first and 0x01 last.
    EXPECT_EQ(b[4], 0x04);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[8])), "DEV");
    EXPECT_EQ(b[68], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[76])), "20190101000000");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[92])), "QX-1");
    // The vendor code fills all four bytes with no terminating zero, so the read is bounded to
    // four characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[112]), 4), "HNRW");
    EXPECT_EQ(info.StreamFlag(), 1);

    // Each row gives an encoding, its expected total size, one offset and the byte expected there.
    struct Case {
        std::vector<uint8_t> bytes;
        size_t size;
        size_t at;
        uint8_t value;
    } cases[] = {
        {SStreamRequest{0, 1, 1}.Encode(), 8, 4, 1},
        {SStreamRequest{0, 1, 1}.Encode(), 8, 5, 1},
        {SPtzCommand{kPtzPresetCall, 0, 9, 0}.Encode(), 8, 2, 9},
        {SWifiSet{"ap", "pw", 2, 3}.Encode(), 76, 65, 3},
        {SAlarm{1, 4, 1, 1, 1, 8, 30, 18, 45}.Encode(), 22, 19, 30},
        {SAlarm{1, 4, 1, 1, 1, 8, 30, 18, 45}.Encode(), 22, 21, 45},
        {SRecordSchedule{0, 4, 1, 2, 3, 4}.Encode(), 28, 20, 4},
        {SSound{1, 0}.Encode(), 2, 0, 1},
        {STfStatus{5, 100, 50, 42}.Encode(), 16, 12, 42},
        {STimeSet{2026, 12, 31, 23, 59, 58, 1, 480}.Encode(), 12, 8, 480 & 0xFF},
        {SPasswordSet{"admin", "old", "new"}.Encode(), 96, 64, 'n'},
        {SFileList{1, {"a.h264"}}.Encode(), 64, 30, 'a'},
        {SDateList{1, {{2026, 12, 1}}}.Encode(), 32, 15, 1},
        {STransferReply{0, 3}.Encode(), 8, 4, 3},
        {tagFileHead{"f", 0x0102030405060708ull, 1}.Encode(), 152, 143, 0x01},
        {tagFileHead{"f", 1, 1}.Encode(), 152, 144, 1},
        {SHeartbeat{9, 1.0}.Encode(), 32, 0, 9},
        {SLanSearchReply{"UID1", 2}.Encode(), 116, 8 + 33, 2},
        {SLanSearchRequest::Encode(), 8, 4, 0x13},
    };
    for (const auto& c : cases) {
        // Size is asserted before indexing, so a short encoding stops the test instead of reading
        // past its end.
        ASSERT_EQ(c.bytes.size(), c.size);
        EXPECT_EQ(c.bytes[c.at], c.value) << "size " << c.size << " offset " << c.at;
    }
}

TEST(IOCtrl, RoundTrips) {
    const SRecordQuery q{0, {2026, 12, 1, 0, 8, 0, 0}, {2026, 12, 1, 0, 9, 30, 1}};
    const auto back = SRecordQuery::Decode(q.Encode().data(), SRecordQuery::kSize);
    EXPECT_EQ(back.end.minute, 30);
    EXPECT_EQ(back.end.second, 1);
    // The second SSID is multibyte UTF-8, so its bytes must come back whole.
    const SWifiList list{{{"home", 1, 2, 90, 0}, {"中文网络", 1, 4, 40, 1}}};
    const auto bytes = list.Encode();
    const auto aps = SWifiList::Decode(bytes.data(), bytes.size()).aps;
    ASSERT_EQ(aps.size(), 2u);
    EXPECT_EQ(aps[1].ssid, "中文网络");
    EXPECT_EQ(aps[1].signal, 40);
    // The heartbeat time is a double and round-trips exactly.
    EXPECT_DOUBLE_EQ(SHeartbeat::Decode(SHeartbeat{3, 1.7e9}.Encode().data(), 32).time, 1.7e9);
}

TEST(IOCtrl, ShortAndLyingRepliesStayWithinTheReceivedBytes) {
    // A Wi-Fi list that claims 1000 entries but carries one.
    auto wifi = SWifiList{{{"only", 0, 0, 10, 0}}}.Encode();
    // Bytes 0xE8 0x03 read little-endian give 0x03E8 = 1000 as the entry count.
    wifi[0] = 0xE8;
    wifi[1] = 0x03;
    // The decoder keeps only the entries that fit in the bytes it was given.
    EXPECT_EQ(SWifiList::Decode(wifi.data(), wifi.size()).aps.size(), 1u);
    // A file list that claims 255 entries in 12 bytes.
    std::vector<uint8_t> files(12, 0);
    files[10] = 255;
    EXPECT_TRUE(SFileList::Decode(files.data(), files.size()).names.empty());
    // The same buffer cut to 5 bytes gives no dates.
    EXPECT_TRUE(SDateList::Decode(files.data(), 5).dates.empty());
    // A truncated login reply reads as zero-padded: not valid.
    const auto info = tagDevInfo{1, 0, 0, "X", 0, 1, 0, "2019", "M", 0x41414141}.Encode();
    // Only 100 of 156 bytes are passed: fields past byte 100 read as zero and fail IsValid, while
    // ptzFlag at offset 68 still reads 1.
    EXPECT_FALSE(tagDevInfo::Decode(info.data(), 100).IsValid());
    EXPECT_EQ(tagDevInfo::Decode(info.data(), 100).ptzFlag, 1);
    // A name field without its terminating zero ends at the field.
    std::vector<uint8_t> head(152, 'x');
    EXPECT_EQ(tagFileHead::Decode(head.data(), head.size()).fileName.size(), 128u);
    // A null buffer decodes to zeroed fields rather than being read.
    EXPECT_EQ(tagFileHead::Decode(nullptr, 152).fileSize, 0u);
    // Names are cut on a character boundary.
    const std::string longName = std::string(126, 'a') + "文";
    // 126 'a' plus a 3-byte character makes 129 bytes, over the 128-byte field, so the whole
    // character is dropped, not split.
    EXPECT_EQ(tagFileHead::Decode(tagFileHead{longName, 0, 0}.Encode().data(), 152).fileName,
              std::string(126, 'a'));
    // The 8-byte request itself is not taken as a reply.
    EXPECT_FALSE(SLanSearchReply::Matches(SLanSearchRequest::Encode().data(), 8));
}

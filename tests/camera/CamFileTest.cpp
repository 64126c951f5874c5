// ktcam's recordings and file transfers through the client SDK on loopback:
// date and file lists split over replies with the last-part flag, downloads
// and uploads compared byte for byte, and names or sizes that are refused
// without anything read or written outside the state folder.
#include <filesystem>
#include <fstream>
#include <random>

#include "KtCamFixture.h"

using namespace camtest;
using namespace ioctrl;
namespace fs = std::filesystem;

namespace {

// Each seed always gives the same bytes: every element is the low byte of one mt19937 draw, so a
// file written in SetUp can be rebuilt or compared later by seed and size alone.
Bytes Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// is whole before the camera starts.
void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An unreadable or missing file yields empty bytes, which compares unequal to any non-empty
// expected content.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The client end of a transfer channel.
class CRdt {
public:
    // The channel is switched on before the transfer end is created on it; id stays negative when
    // creation fails, and callers check it before use.
    CRdt(int sid, uint32_t channel) : m_sid(sid), m_channel(uint8_t(channel)) {
        IOTC_Session_Channel_ON(sid, m_channel);
        id = RDT_Create(sid, 10000, m_channel);
    }
    // Torn down in reverse order of the constructor; the channel is switched off even when no
    // transfer end was created.
    ~CRdt() {
        if (id >= 0) RDT_Destroy(id);
        IOTC_Session_Channel_OFF(m_sid, m_channel);
    }
    // Exactly n bytes; false when the channel ends first.
    bool Read(Bytes& out, size_t n) {
        // out is resized to n up front, so on failure it holds n bytes of which only the first
        // part was received.
        out.resize(n);
        size_t done = 0;
        while (done < n) {
            const int rc = RDT_Read(id, reinterpret_cast<char*>(out.data() + done), int(n - done), 10000);
            // A zero or negative result, whether a timeout, an error or the channel closing, ends
            // the read, because a short file is a failure for the caller.
            if (rc <= 0) return false;
            done += size_t(rc);
        }
        return true;
    }
    bool Write(const Bytes& data) {
        size_t done = 0;
        while (done < data.size()) {
            // Sends at most RDT_MAX_WRITE bytes per call; a full send window is not an error, so
            // it waits 1 ms and retries the same piece. Empty data sends nothing but still
            // flushes.
            const int n = int(std::min<size_t>(RDT_MAX_WRITE, data.size() - done));
            const int rc = RDT_Write(id, reinterpret_cast<const char*>(data.data() + done), n);
            if (rc == RDT_ER_SEND_WINDOW_FULL) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (rc <= 0) return false;
            done += size_t(rc);
        }
        return RDT_Flush(id) == 0;
    }
    int id = -1;

private:
    int m_sid;
    uint8_t m_channel;
};

class KtCamFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path rec = fs::path(dir.Path()) / "recordings";
        fs::create_directories(rec);
        // 45 recordings, three an hour from 00:00 to 14:40; e.g. i=7 gives 20240105_022000.h264
        // with 6979 bytes, and i=0 is an empty file.
        for (int i = 0; i < 45; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "20240105_%02d%02d00.h264", i / 3, (i % 3) * 20);
            names.push_back(name);
            WriteFile(rec / name, Pattern(size_t(i) * 997, unsigned(i)));
        }
        // A second day, a non-recording file in the recordings folder, and a file beside the
        // folder that refusal tests try to reach.
        WriteFile(rec / "20240210_081500.h264", Pattern(300000 + 123, 99));
        WriteFile(rec / "notes.txt", Pattern(10, 1));
        WriteFile(fs::path(dir.Path()) / "outside.bin", Pattern(10, 2));
        ASSERT_TRUE(cam.Start());
        sdk = std::make_unique<CClientSdk>(cam.lanPort);
        session = std::make_unique<CSession>(cam.uid);
        ASSERT_GE(session->av, 0);
    }
    // Session and SDK go before the camera stops, in reverse order of SetUp.
    void TearDown() override {
        session.reset();
        sdk.reset();
        EXPECT_EQ(0, cam.Stop());
    }
    // Downloads a recording as the client does: header, pieces, header back with the flag.
    bool Download(const std::string& name, tagFileHead& head, Bytes& data) {
        const Bytes reply =
            session->Ask(IOCTRL_DOWNLOAD_REQ, SDownloadRequest{name}.Encode(), IOCTRL_DOWNLOAD_RESP);
        const STransferReply r = STransferReply::Decode(reply.data(), reply.size());
        // Result nonzero or channel 0 is the camera's refusal, so no channel is opened.
        if (r.result != 0 || r.channel == 0) return false;
        CRdt rdt(session->sid, r.channel);
        Bytes raw;
        if (rdt.id < 0 || !rdt.Read(raw, tagFileHead::kSize)) return false;
        head = tagFileHead::Decode(raw.data(), raw.size());
        // The header's fileSize says how many bytes follow; the echoed header with complete set to
        // 1 tells the camera the client has them all.
        if (!rdt.Read(data, size_t(head.fileSize))) return false;
        tagFileHead ack = head;
        ack.complete = 1;
        return rdt.Write(ack.Encode());
    }
    // Uploads as the client does; the camera's acknowledgement, or nothing when the channel ended.
    bool Upload(const std::string& name, const Bytes& data, tagFileHead& ack) {
        // The request body is all zeros; the file's name and size travel in the header on the
        // transfer channel instead.
        const Bytes reply = session->Ask(IOCTRL_UPLOAD_REQ, Zeros(kUploadReqSize), IOCTRL_UPLOAD_RESP);
        const STransferReply r = STransferReply::Decode(reply.data(), reply.size());
        EXPECT_EQ(0u, r.result);
        CRdt rdt(session->sid, r.channel);
        if (rdt.id < 0) return false;
        // Write results are ignored so that a refusal shows up as the acknowledgement read failing
        // or arriving with complete not set.
        rdt.Write(tagFileHead{name, data.size(), 0}.Encode());
        if (!data.empty()) rdt.Write(data);
        Bytes raw;
        if (!rdt.Read(raw, tagFileHead::kSize)) return false;
        ack = tagFileHead::Decode(raw.data(), raw.size());
        return true;
    }
    static SRecordQuery Day(uint16_t y, uint8_t m, uint8_t d, uint8_t h0, uint8_t m0, uint8_t h1,
                            uint8_t m1) {
        // The end second is 1, so a window ending at 02:20 takes in the recording named 02:20:00.
        return SRecordQuery{0, {y, m, d, 0, h0, m0, 0}, {y, m, d, 0, h1, m1, 1}};
    }

    TestDir dir;
    // Uploads above 200000 bytes are refused: 150001 is stored, 200001 is not.
    CKtCam cam{dir.Path(), {"--upload-limit", "200000"}};
    std::unique_ptr<CClientSdk> sdk;
    std::unique_ptr<CSession> session;
    std::vector<std::string> names;
};

TEST_F(KtCamFiles, DateListNamesEachDayOnce) {
    const Bytes reply = session->Ask(IOCTRL_RECORD_DATE_REQ,
                                     SRecordQuery{0, {1970, 1, 1}, {2030, 12, 31, 0, 23, 59, 59}}.Encode(),
                                     IOCTRL_RECORD_DATE_RESP);
    EXPECT_EQ((SDateList{1, {{2024, 1, 5}, {2024, 2, 10}}}.Encode()), reply);
}

TEST_F(KtCamFiles, FileListIsSplitWithTheLastPartFlagOnTheLastReply) {
    ASSERT_TRUE(session->Send(IOCTRL_RECORD_FILE_REQ, Day(2024, 1, 5, 0, 0, 23, 59).Encode()));
    std::vector<std::string> listed;
    std::vector<size_t> parts;
    for (;;) {
        Bytes reply;
        ASSERT_TRUE(session->Recv(IOCTRL_RECORD_FILE_RESP, reply));
        const SFileList part = SFileList::Decode(reply.data(), reply.size());
        // Each reply is 12 bytes of header plus a fixed-size entry per name, with no padding for
        // unused entries.
        ASSERT_EQ(12 + SFileList::kEntry * part.names.size(), reply.size());
        parts.push_back(part.names.size());
        listed.insert(listed.end(), part.names.begin(), part.names.end());
        if (part.lastPart) break;
    }
    // 45 names arrive as 19, 19 and 7, with the flag only on the third reply.
    EXPECT_EQ((std::vector<size_t>{19, 19, 7}), parts);
    EXPECT_EQ(names, listed);
    // A window of the day: 01:20:00 to 02:20:01 holds the recordings of 01:20, 01:40, 02:00 and 02:20.
    const Bytes window =
        session->Ask(IOCTRL_RECORD_FILE_REQ, Day(2024, 1, 5, 1, 20, 2, 20).Encode(), IOCTRL_RECORD_FILE_RESP);
    // Indexes 4 to 7 are 01:20, 01:40, 02:00 and 02:20.
    EXPECT_EQ((SFileList{1, {names[4], names[5], names[6], names[7]}}.Encode()), window);
    const Bytes none =
        session->Ask(IOCTRL_RECORD_FILE_REQ, Day(2024, 1, 6, 0, 0, 23, 59).Encode(), IOCTRL_RECORD_FILE_RESP);
    // A day with no recordings still gets one reply, empty and flagged last.
    EXPECT_EQ((SFileList{1, {}}.Encode()), none);
}

TEST_F(KtCamFiles, DownloadsArriveByteForByte) {
    const fs::path rec = fs::path(dir.Path()) / "recordings";
    // 20240105_000000 is the empty file and 20240105_142000 is i=43 with 42871 bytes; the February
    // file has 300123.
    for (const std::string name : {"20240210_081500.h264", "20240105_000000.h264", "20240105_142000.h264"}) {
        tagFileHead head;
        Bytes data;
        ASSERT_TRUE(Download(name, head, data)) << name;
        EXPECT_EQ(name, head.fileName);
        // The camera sends complete as 0; only the client's echo sets it.
        EXPECT_EQ(0u, head.complete);
        EXPECT_EQ(ReadFile(rec / name), data) << name;
    }
}

TEST_F(KtCamFiles, UploadsAreStoredByteForByte) {
    const fs::path uploads = fs::path(dir.Path()) / "uploads";
    for (const auto& [name, data] : std::vector<std::pair<std::string, Bytes>>{
             {"firmware.bin", Pattern(150001, 5)}, {"song.mp3", Pattern(5120, 6)}, {"empty.bin", {}}}) {
        tagFileHead ack;
        ASSERT_TRUE(Upload(name, data, ack)) << name;
        EXPECT_EQ(1u, ack.complete) << name;
        EXPECT_EQ(name, ack.fileName);
        EXPECT_EQ(data.size(), ack.fileSize);
        EXPECT_EQ(data, ReadFile(uploads / name)) << name;
    }
}

TEST_F(KtCamFiles, DownloadNamesOutsideTheRecordingsAreRefused) {
    for (const std::string name : {"../settings.json", "../outside.bin", "notes.txt", "", "..",
                                   "20240105_000000.h264/../../outside.bin", "/etc/passwd", "..\\outside.bin",
                                   "20240105_000001.h264"}) {
        const Bytes reply =
            session->Ask(IOCTRL_DOWNLOAD_REQ, SDownloadRequest{name}.Encode(), IOCTRL_DOWNLOAD_RESP);
        // Every refusal has the same shape: result 1 and channel 0.
        EXPECT_EQ((STransferReply{1, 0}.Encode()), reply) << name;
    }
}

TEST_F(KtCamFiles, UploadsWithABadNameOrOverTheLimitAreNotStored) {
    const fs::path uploads = fs::path(dir.Path()) / "uploads";
    for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
             {"../escape.bin", 100}, {"a/b.bin", 100}, {"..", 100}, {"", 100}, {"big.bin", 200001}}) {
        tagFileHead ack;
        // A refusal may close the channel or acknowledge with complete unset; either counts.
        EXPECT_FALSE(Upload(name, Pattern(size, 7), ack) && ack.complete == 1) << name;
    }
    EXPECT_TRUE(fs::is_empty(uploads));
    EXPECT_FALSE(fs::exists(fs::path(dir.Path()) / "escape.bin"));
    // One level above the state folder, where "../escape.bin" would land if joined onto the
    // uploads folder.
    EXPECT_FALSE(fs::exists(fs::path(dir.Path()).parent_path() / "escape.bin"));
    tagFileHead ack;
    // After the refusals, the same session can still upload.
    ASSERT_TRUE(Upload("after.bin", Pattern(1000, 8), ack)) << "the camera goes on after a refusal";
    EXPECT_EQ(1u, ack.complete);
}

}  // namespace

// The recordings on ktcam's card as spans of time, through the client side of
// the SDK: each recording starts at the time its name gives and lasts as many
// pictures as it holds (H.264 and H.265); a window takes the recordings that
// overlap it; a long answer comes in parts; a request not understood is
// refused; a recording that grows is counted again.
#include <filesystem>
#include <fstream>

#include "KtCamFixture.h"

using namespace camtest;
using namespace ioctrl;
namespace fs = std::filesystem;

namespace {

// Every reply of one spans request, put together.
SRecordSpans AskSpans(CSession& s, uint32_t from, uint32_t to, std::vector<size_t>* parts = nullptr) {
    SRecordSpans all;
    EXPECT_TRUE(s.Send(IOCTRL_RECORD_SPANS_REQ, SRecordSpansRequest{from, to}.Encode()));
    for (;;) {
        Bytes reply;
        if (!s.Recv(IOCTRL_RECORD_SPANS_RESP, reply)) {
            ADD_FAILURE() << "no spans reply";
            return all;
        }
        const SRecordSpans part = SRecordSpans::Decode(reply.data(), reply.size());
        EXPECT_EQ(SRecordSpans::kHeadSize + part.spans.size() * SRecordSpan::kSize, reply.size());
        EXPECT_EQ(all.spans.size(), part.first);
        if (parts) parts->push_back(part.spans.size());
        all.result = part.result;
        all.total = part.total;
        all.spans.insert(all.spans.end(), part.spans.begin(), part.spans.end());
        if (part.last) return all;
    }
}

// n pictures of H.264: each an IDR slice whose first macroblock is 0.
void WritePictures(const fs::path& path, int n) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const char picture[] = {0, 0, 0, 1, 0x65, char(0x88), 0x11, 0x22, 0, 0, 1, 0x41, 0x1A, 0x33};
    // The second NAL unit is a slice of the same picture (first macroblock not 0).
    for (int i = 0; i < n; ++i) out.write(picture, sizeof(picture));
}

class KtCamTimeline : public CKtCamTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KtCamTimeline, SeededRecordingsAreSpansOfTheirLength) {
    TestDir dir;
    StartCam(dir.Path(), {"--codec", GetParam()});
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    const uint32_t now = uint32_t(std::time(nullptr));
    const SRecordSpans spans = AskSpans(s, now - 4 * 86400, now);
    EXPECT_EQ(0u, spans.result);
    ASSERT_EQ(3u, spans.total) << "three seeded clips";
    ASSERT_EQ(3u, spans.spans.size());
    for (size_t i = 0; i < spans.spans.size(); ++i) {
        const auto& span = spans.spans[i];
        EXPECT_EQ(1000u, span.durationMs) << span.name << ": 25 pictures at 25 fps";
        if (i) EXPECT_GT(span.start, spans.spans[i - 1].start) << "oldest first";
        char name[32];
        const time_t t = time_t(span.start);
        std::strftime(name, sizeof(name), "%Y%m%d_%H%M%S.", std::gmtime(&t));
        EXPECT_EQ(std::string(name) + GetParam(), span.name) << "the start is the name's time (UTC)";
    }
    // A window after the last clip ends, and one before the first starts, hold none.
    EXPECT_EQ(0u, AskSpans(s, spans.spans.back().start + 2, now + 60).total);
    EXPECT_EQ(0u, AskSpans(s, 0, spans.spans.front().start - 1).total);
    // The window that holds only the last second of the newest clip takes it.
    EXPECT_EQ(1u, AskSpans(s, spans.spans.back().start + 1, spans.spans.back().start + 1).total);
}

INSTANTIATE_TEST_SUITE_P(Codecs, KtCamTimeline, ::testing::Values("h264", "h265"));

TEST(KtCamTimelineCard, ManyRecordingsComeInPartsAndAGrowingOneIsCountedAgain) {
    TestDir dir;
    const fs::path rec = fs::path(dir.Path()) / "recordings";
    fs::create_directories(rec);
    // 70 recordings a minute apart on 2024-03-01, 10 pictures (400 ms) each.
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "20240301_%02d%02d00.h264", 10 + i / 60, i % 60);
        names.push_back(name);
        WritePictures(rec / name, 10);
    }
    CKtCam cam(dir.Path());
    ASSERT_TRUE(cam.Start());
    CClientSdk sdk(cam.lanPort);
    {
        CSession s(cam.uid);
        ASSERT_GE(s.av, 0);
        std::vector<size_t> parts;
        const uint32_t day = 1709251200;  // 2024-03-01 00:00:00 UTC
        const SRecordSpans spans = AskSpans(s, day, day + 86399, &parts);
        EXPECT_EQ((std::vector<size_t>{64, 6}), parts);
        ASSERT_EQ(70u, spans.spans.size());
        for (size_t i = 0; i < 70; ++i) {
            EXPECT_EQ(names[i], spans.spans[i].name);
            EXPECT_EQ(400u, spans.spans[i].durationMs);
        }
        // The newest recording grows (the camera is still writing it).
        WritePictures(rec / names.back(), 15);
        EXPECT_EQ(1000u, AskSpans(s, day, day + 86399).spans.back().durationMs);

        // Requests not understood.
        for (const Bytes& bad : {Bytes(7, 0), SRecordSpansRequest{day + 10, day}.Encode()}) {
            const Bytes reply = s.Ask(IOCTRL_RECORD_SPANS_REQ, bad, IOCTRL_RECORD_SPANS_RESP);
            const SRecordSpans refused = SRecordSpans::Decode(reply.data(), reply.size());
            EXPECT_EQ(1u, refused.result);
            EXPECT_TRUE(refused.spans.empty());
        }
    }
    EXPECT_EQ(0, cam.Stop());
}

}  // namespace

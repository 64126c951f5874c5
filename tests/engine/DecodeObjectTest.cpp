// The factory and the decode objects: the 256-object limit and index reuse,
// the exports of the built library, results while closed, the admission of
// blocks, the queue limits of both modes, in-band headers, and a whole live
// stream from InputData to the window's pixels.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "EngineFixture.h"
#include "MyRbPlaySDK.h"
#include "RbUtility/RbAssert.h"
#include "VideoDecoder.h"
#include "VideoRenderer.h"
#include "common/TestDir.h"

using namespace enginetest;

namespace {

// Stands in for the client's video output: it only stores the window handle and display info that
// the object reads back, so a test can move pictures to another window mid-stream by calling
// SetHwnd, as PicturesFollowTheVideoOutToANewWindow does.
class TestVideoOut : public CVideoOut {
public:
    void SetHwnd(HWND hWnd) override { m_hWnd = hWnd; }
    HWND GetHwnd() override { return m_hWnd; }
    // Copies the whole structure, so the pointer from GetDisplayInfo refers to this object's own
    // copy and stays valid as long as the TestVideoOut does.
    void SetDisplayInfo(const DisplayInfo* pInfo) override { m_info = *pInfo; }
    const DisplayInfo* GetDisplayInfo() override { return &m_info; }

private:
    HWND m_hWnd = 0;
    DisplayInfo m_info{};
};

// Collects the text of every assert raised in the current test; SetUp clears it, so a test's count
// covers only its own asserts.
std::vector<std::string> g_asserts;
// Answers Ignore so that a failed assert inside the engine lets the call go on and return its
// error code, and the test can check both the code and the recorded text.
RbUtility::Debug::AssertAnswer RecordAssert(const std::string&, const std::string& text) {
    g_asserts.push_back(text);
    return RbUtility::Debug::AssertAnswer::Ignore;
}

// Gives each test a fresh decode object from its own factory with videoOut attached; TearDown
// hands it back to the same factory.
class DecodeObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_asserts.clear();
        RbUtility::Debug::SetAssertHandler(&RecordAssert);
        // The cast to CRbDecodeVideo reaches the counters the tests poll (TakenCount, ShownCount,
        // LateCount) and the decoder accessors.
        object = static_cast<CRbDecodeVideo*>(factory.CreateDecodeVideo(-1));
        ASSERT_NE(object, nullptr);
        object->SetVideoOut(&videoOut);
    }
    void TearDown() override {
        // DestroyDecodeVideo takes a CDecodeVideo** and sets the pointed-to pointer to null, so a
        // local of the base type is needed; the member of the derived type cannot be passed
        // directly.
        CDecodeVideo* doomed = object;
        factory.DestroyDecodeVideo(&doomed);
        // The handler is removed only after the object is destroyed, so an assert raised while it
        // shuts down is still recorded and not acted on.
        RbUtility::Debug::SetAssertHandler(nullptr);
    }
    // The block type travels by pointer next to the block; the tests treat a return of 0 as
    // accepted and -1 as refused.
    int Input(uint32_t type, const std::vector<uint8_t>& block, int flag = 0) {
        return object->InputData(block.data(), int(block.size()), &type, flag);
    }
    // Every block built this way carries the default time stamp of 1000 s and 0 ms, and a payload
    // of the given length filled with 0x55.
    int Input(uint32_t type, size_t payload, int flag = 0) {
        return Input(type, MakeBlock(type, std::vector<uint8_t>(payload, 0x55).data(), payload), flag);
    }
    // Returns -1 when GetBufferedCount fails, for example on a closed object, so that failure is
    // never confused with an empty queue.
    int Buffered() {
        int count = 0;
        return object->GetBufferedCount(&count) == 0 ? count : -1;
    }
    // Always passes sizeof(header) as the length; OpenRejectsWrongLengthAndInvalidHeaders shows
    // that any other length, such as 127, is refused.
    int OpenWith(uint32_t mode, const StreamHeader& header) {
        return object->Open(&mode, &header, int(sizeof(header)));
    }

    CRbDecodeVideoFactory factory;
    TestVideoOut videoOut;
    CRbDecodeVideo* object = nullptr;
};

// Fills the factory to its limit of 256, checks that index i goes to the i-th object and that a
// 257th request gets null, then frees slots to see which index is handed out next.
TEST(FactoryTest, HoldsAtMost256ObjectsAndReusesTheLowestFreeIndex) {
    CRbDecodeVideoFactory factory;
    std::vector<CDecodeVideo*> objects;
    for (int i = 0; i < 256; ++i) {
        objects.push_back(factory.CreateDecodeVideo(-1));
        ASSERT_NE(objects.back(), nullptr);
        EXPECT_EQ(objects.back()->GetIndex(), i);
    }
    EXPECT_EQ(factory.GetFreeCount(), 0);
    EXPECT_EQ(factory.CreateDecodeVideo(-1), nullptr);
    // Destroying through the factory also nulls the caller's pointer, which the next line checks.
    factory.DestroyDecodeVideo(&objects[1]);
    EXPECT_EQ(objects[1], nullptr);
    for (int i = 3; i < 256; ++i) factory.DestroyDecodeVideo(&objects[i]);
    // Objects 0 and 2 remain: the count (2) is taken, so the new one gets index 1.
    EXPECT_EQ(factory.GetFreeCount(), 254);
    CDecodeVideo* again = factory.CreateDecodeVideo(-1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetIndex(), 1);
    EXPECT_EQ(again->GetFactory(), &factory);
}

// A factory that did not create an object must leave both the object and the caller's pointer
// untouched; the owner's free count stays at 255, meaning 256 minus the one live object.
TEST(FactoryTest, DestroyLeavesObjectsOfOtherFactoriesAlone) {
    CRbDecodeVideoFactory mine, other;
    CDecodeVideo* foreign = other.CreateDecodeVideo(-1);
    CDecodeVideo* pointer = foreign;
    mine.DestroyDecodeVideo(&pointer);
    EXPECT_EQ(pointer, foreign);
    EXPECT_EQ(other.GetFreeCount(), 255);
    other.DestroyDecodeVideo(&pointer);
    EXPECT_EQ(pointer, nullptr);
}

// Pins the constant answers of the factory; the Reserved calls are checked only with the values
// shown here.
TEST(FactoryTest, FixedAnswers) {
    CRbDecodeVideoFactory factory;
    EXPECT_EQ(factory.GetSdkType(), FourCC::RBCD);
    EXPECT_EQ(factory.GetMaxCount(), 256);
    EXPECT_EQ(factory.Reserved6(), 0);
    EXPECT_EQ(factory.Reserved9(7), 1);
    EXPECT_EQ(factory.Reserved10(), -1);
    EXPECT_EQ(factory.Reserved11(), -1);
}

// Loads the built library and looks up its factory functions by name, as a client would; the test
// also checks that EngineTrace is not exported.
TEST(ExportsTest, LibraryHandsOutOneFactoryByName) {
    void* library = dlopen(OVRBPLAY_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<PFN_CreateVideoFactory>(dlsym(library, "CreateVideoFactory"));
    auto destroy = reinterpret_cast<PFN_DestroyVideoFactory>(dlsym(library, "DestroyVideoFactory"));
    ASSERT_TRUE(create && destroy);
    EXPECT_EQ(dlsym(library, "EngineTrace"), nullptr);
    CDecodeVideoFactory* first = nullptr;
    CDecodeVideoFactory* second = nullptr;
    // create fills the out pointer and also returns it; the second call must give the same
    // factory, so the library hands out one shared instance.
    EXPECT_EQ(create(&first), first);
    create(&second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetSdkType(), FourCC::RBCD);
    // destroy nulls only the pointer it is given; the shared factory must still answer through
    // second, with all 256 slots free.
    destroy(&first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second->GetFreeCount(), 256);
}

// Before Open, every call that needs a stream returns -1, while the getters return fixed defaults:
// no play state, a header size of 128 and the LOW_ stream option. Close on an object that is not
// open still returns 0.
TEST_F(DecodeObjectTest, ClosedObjectRefusesAndAnswersDefaults) {
    const uint32_t play = FourCC::PLAY;
    PictureAdjust adjust = PictureAdjust::Defaults();
    int w = 0, h = 0, count = 0;
    EXPECT_EQ(object->GetPlayState(), FourCC::NONE);
    EXPECT_EQ(object->SetPlayState(&play), -1);
    EXPECT_EQ(object->SetVolume(100), -1);
    EXPECT_EQ(object->Snapshot("/tmp/never.bmp"), -1);
    EXPECT_EQ(object->GetPictureSize(&w, &h), -1);
    EXPECT_EQ(object->SetPictureAdjust(&adjust, 0), -1);
    EXPECT_EQ(object->ResetBuffer(), -1);
    EXPECT_EQ(object->GetBufferedCount(&count), -1);
    EXPECT_EQ(Input(FourCC::I_FR, 100), -1);
    EXPECT_EQ(object->GetHeaderSize(), 128);
    EXPECT_EQ(object->GetStreamOption(), FourCC::LOW_);
    EXPECT_EQ(object->SetReserved25(9), -1);
    EXPECT_EQ(object->SetLatencyMode(2), -1);
    EXPECT_EQ(object->Close(), 0);
}

TEST_F(DecodeObjectTest, OpenRejectsWrongLengthAndInvalidHeaders) {
    const uint32_t mode = FourCC::REAL;
    StreamHeader header = VideoHeader(kVideoH264, 320, 240);
    // A length of 127, one byte short of GetHeaderSize, is refused and also raises exactly one
    // assert whose text the next line checks.
    EXPECT_EQ(object->Open(&mode, &header, 127), -1);
    ASSERT_EQ(g_asserts.size(), 1u);
    EXPECT_NE(g_asserts[0].find("!\"错误的头信息\""), std::string::npos) << g_asserts[0];
    // thirdMagic is one of the header checks: 255 leaves the object closed, 256 opens it, and a
    // successful REAL open starts in the PLAY state.
    header.thirdMagic = 255;
    EXPECT_EQ(OpenWith(FourCC::REAL, header), -1);
    EXPECT_EQ(object->GetPlayState(), FourCC::NONE);
    header.thirdMagic = 256;
    EXPECT_EQ(OpenWith(FourCC::REAL, header), 0);
    EXPECT_EQ(object->GetPlayState(), FourCC::PLAY);
}

// Each of the four adjustment values must lie in 0..100: 100 is accepted and 101 refused with flag
// 0. With flag 1 the same bad input is accepted because the defaults replace the four values
// (value[1] becomes 10), and after Close the getter again reports the defaults (value[0] is 50).
TEST_F(DecodeObjectTest, PictureAdjustRangeAndDefaults) {
    ASSERT_EQ(OpenWith(FourCC::FILE, VideoHeader(0, 0, 0)), 0);
    PictureAdjust adjust{{0, 100, 7, 3}, 1234};
    EXPECT_EQ(object->SetPictureAdjust(&adjust, 0), 0);
    PictureAdjust out{};
    object->GetPictureAdjust(&out);
    // Compares the whole structure, so the fifth field (1234) must round-trip along with the four
    // values.
    EXPECT_EQ(std::memcmp(&out, &adjust, sizeof(out)), 0);
    PictureAdjust bad{{0, 101, 7, 3}, 0};
    EXPECT_EQ(object->SetPictureAdjust(&bad, 0), -1);
    EXPECT_EQ(object->SetPictureAdjust(&bad, 1), 0);  // the defaults replace the four values
    object->GetPictureAdjust(&out);
    EXPECT_EQ(out.value[1], 10);
    object->Close();
    object->GetPictureAdjust(&out);
    EXPECT_EQ(out.value[0], 50);
}

// File mode while paused: the play thread takes nothing, so the queue shows
// exactly what was admitted.
TEST_F(DecodeObjectTest, AdmissionWaitsForTheFirstKeyFrame) {
    ASSERT_EQ(OpenWith(FourCC::FILE, VideoHeader(0, 0, 0)), 0);
    const uint32_t pause = FourCC::PAUS;
    ASSERT_EQ(object->SetPlayState(&pause), 0);
    // Each row is one input: its type, payload size and flag, the expected return, and the
    // expected queue length afterwards.
    const struct {
        uint32_t type;
        size_t payload;
        int flag;
        int result;
        int queued;
    } steps[] = {
        {FourCC::P_FR, 50, 0, 0, 0},  // before the first key frame: accepted, not queued
        {FourCC::A_FR, 50, 0, 0, 0},
        // A flagged key frame is queued but does not count.
        {FourCC::I_FR, 50, 1, 0, 1},
        {FourCC::P_FR, 50, 0, 0, 1},
        {FourCC::I_FR, 50, 0, 0, 2},
        {FourCC::P_FR, 50, 0, 0, 3},
        {FourCC::A_FR, 50, 0, 0, 4},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(Input(s.type, s.payload, s.flag), s.result) << FourCCText(s.type);
        EXPECT_EQ(Buffered(), s.queued) << FourCCText(s.type);
    }
    uint32_t type = FourCC::P_FR;
    // A null block of length 0 is accepted with 0 but adds nothing, so the count stays at the 4
    // reached by the table.
    EXPECT_EQ(object->InputData(nullptr, 0, &type, 0), 0) << "an empty block is not queued";
    EXPECT_EQ(Buffered(), 4);
    // ResetBuffer empties the queue and also arms the key-frame wait again, which the P frame that
    // follows shows.
    EXPECT_EQ(object->ResetBuffer(), 0);
    EXPECT_EQ(Buffered(), 0);
    EXPECT_EQ(Input(FourCC::P_FR, 50), 0);
    EXPECT_EQ(Buffered(), 0) << "a reset waits for a key frame again";
}

// With the play thread paused, 11 blocks are admitted and the 12th is refused, so the count limit
// is checked against blocks already queued. The byte limit is checked separately: one 2 MiB block
// fits, but a second one would take the queue past 3 MiB.
TEST_F(DecodeObjectTest, FileModePushesBackBeyondTenQueuedBlocks) {
    ASSERT_EQ(OpenWith(FourCC::FILE, VideoHeader(0, 0, 0)), 0);
    const uint32_t pause = FourCC::PAUS;
    object->SetPlayState(&pause);
    // The first block is a key frame so that admission is open; every later block counts toward
    // the limit.
    for (int i = 0; i < 11; ++i) ASSERT_EQ(Input(i ? FourCC::P_FR : FourCC::I_FR, 10), 0) << i;
    EXPECT_EQ(Input(FourCC::P_FR, 10), -1);
    EXPECT_EQ(Buffered(), 11);
    object->ResetBuffer();
    EXPECT_EQ(Input(FourCC::I_FR, 2 * 1024 * 1024), 0);
    EXPECT_EQ(Input(FourCC::P_FR, 2 * 1024 * 1024), -1) << "no room in the 3 MiB queue";
}

// At the end of a file nothing more is fed: resuming or stepping must wake the
// play thread by itself.
TEST_F(DecodeObjectTest, FileModeResumesAndStepsWithoutFurtherInput) {
    ASSERT_EQ(OpenWith(FourCC::FILE, VideoHeader(0, 0, 0)), 0);
    const uint32_t pause = FourCC::PAUS, step = FourCC::STEP, play = FourCC::PLAY;
    object->SetPlayState(&pause);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Input(i ? FourCC::P_FR : FourCC::I_FR, 10), 0) << i;
    // The thread handles the inputs and goes to sleep (paused); what wakes it next is the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each STEP must let exactly one queued block through with no new input; the final PLAY must
    // drain the other four, bringing the total taken to 6.
    ASSERT_EQ(object->SetPlayState(&step), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 1; }));
    ASSERT_EQ(object->SetPlayState(&step), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 2; }));
    ASSERT_EQ(object->SetPlayState(&play), 0);
    EXPECT_TRUE(WaitFor([&] { return object->TakenCount() == 6 && Buffered() == 0; }));
}

// Live mode, no video decoder and time stamps a second apart: every block
// after the first is paced 100 ms, so large blocks fill the 3 MiB queue. A
// refused block drops everything up to the next key frame.
TEST_F(DecodeObjectTest, LiveQueueFullDropsUpToTheNextKeyFrame) {
    // A payload of 1400 KiB means two queued blocks (2800 KiB) still fit under 3 MiB (3072 KiB)
    // but a third does not, so the loop soon meets a refusal while the paced thread lags behind.
    // Up to 59 more blocks are tried in case the thread frees room in between.
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(0, 0, 0)), 0);
    const std::vector<uint8_t> payload(1400 * 1024, 0x55);
    // The time stamps 1000, 1001, 1002 s and so on are a second apart, which triggers the pacing
    // described above.
    ASSERT_EQ(Input(FourCC::I_FR, MakeBlock(FourCC::I_FR, payload.data(), payload.size(), 1000)), 0);
    int accepted = 1;
    bool full = false;
    for (uint32_t i = 1; i < 60 && !full; ++i) {
        const int result =
            Input(FourCC::P_FR, MakeBlock(FourCC::P_FR, payload.data(), payload.size(), 1000 + i));
        full = result == -1;
        if (!full) ++accepted;
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(Input(FourCC::P_FR, 10), 0);  // dropped: waiting for a key frame
    // The key frame is taken once the play thread has made room: the queue is a
    // ring, so right after a refusal even a small block may not fit yet.
    ASSERT_TRUE(WaitFor([&] { return Input(FourCC::I_FR, 10) == 0; }, std::chrono::seconds(20)));
    // Counts the key frame, while the refused block and the P frame dropped after it stay
    // uncounted; the exact match at the end proves the dropped blocks never reached the play
    // thread.
    ++accepted;
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() >= accepted && Buffered() == 0; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(object->TakenCount(), accepted);
}

// In live mode STEP admits a single block: after the play thread takes it, InputData refuses until
// the next STEP.
TEST_F(DecodeObjectTest, StepLetsOneBlockThroughInLiveMode) {
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(0, 0, 0)), 0);
    const uint32_t step = FourCC::STEP;
    ASSERT_EQ(object->SetPlayState(&step), 0);
    EXPECT_EQ(Input(FourCC::I_FR, 10), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Input(FourCC::P_FR, 10) == -1; }));  // step used up
    ASSERT_EQ(object->SetPlayState(&step), 0);
    EXPECT_EQ(Input(FourCC::P_FR, 10), 0);
}

// Builds a real H.264 clip of six 320x240 quarter pictures with a key frame every three, split
// into access units that are fed one per block. The renderer's marker directory is set to the
// test's directory and cleared only after the object is destroyed.
class ClipObjectTest : public DecodeObjectTest {
protected:
    void SetUp() override {
        DecodeObjectTest::SetUp();
        CVideoRenderer::SetMarkerDir(dir.Path());
        const std::string clip = MakeClip(dir.Path(), false, 320, 240, 6, 3);
        ASSERT_FALSE(clip.empty());
        units = LoadAccessUnits(clip);
        ASSERT_GE(units.size(), 6u);
        ASSERT_TRUE(units[0].key);
    }
    void TearDown() override {
        DecodeObjectTest::TearDown();
        CVideoRenderer::SetMarkerDir("");
    }
    // The block type follows the key flag reported by FFmpeg's parser, so key frames are fed as
    // I_FR and all other units as P_FR.
    int Feed(size_t i, uint32_t seconds = 1000, uint32_t millis = 0) {
        const uint32_t type = units[i].key ? FourCC::I_FR : FourCC::P_FR;
        return Input(type, MakeBlock(type, units[i].data.data(), units[i].data.size(), seconds, millis));
    }
    TestDir dir;
    std::vector<AccessUnit> units;
};

// The pictures are 320x240 but the window is 160x120, so red at (40,30) and white at (120,90) show
// that the picture is scaled into the window with its orientation kept.
TEST_F(ClipObjectTest, LiveStreamReachesTheWindow) {
    ScopedDisplay display;
    ASSERT_TRUE(display.Ok());
    TestWindow window(160, 120);
    ASSERT_TRUE(window.Ok());
    videoOut.SetHwnd(window.Handle());
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(kVideoH264, 320, 240)), 0);
    for (size_t i = 0; i < units.size(); ++i) ASSERT_EQ(Feed(i, 1000, uint32_t(i * 40)), 0);
    // One picture per packet; the decoder may hold the very first back by one packet.
    ASSERT_TRUE(WaitFor([&] { return object->ShownCount() >= int(units.size()) - 1; }));
    EXPECT_TRUE(Near(window.Pixel(40, 30), Rgb{255, 0, 0}));
    EXPECT_TRUE(Near(window.Pixel(120, 90), Rgb{255, 255, 255}));
    int w = 0, h = 0;
    EXPECT_EQ(object->GetPictureSize(&w, &h), 0);
    EXPECT_EQ(w, 320);
    const std::string bmp = dir.Path() + "/shot.bmp";
    EXPECT_EQ(object->Snapshot(bmp.c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat(bmp.c_str(), &st), 0);
    // The file size is a fixed 58 bytes plus 4 bytes per pixel of the full 320x240 picture,
    // 307,258 bytes in all, regardless of the window size.
    EXPECT_EQ(st.st_size, 58 + 320 * 240 * 4);
    EXPECT_EQ(object->Close(), 0);
    // The tolerance of 0 demands exact black, not merely a dark pixel.
    EXPECT_TRUE(Near(window.Pixel(40, 30), Rgb{0, 0, 0}, 0)) << "closing leaves the window black";
}

// Low delay: a picture fed while newer ones wait behind it is decoded but not
// shown, the newest is shown at once; pictures fed one at a time are all shown.
// Smooth pacing shows every picture of a burst.
TEST_F(ClipObjectTest, LowDelayShowsOnTimePicturesAndOnlyDecodesLateOnes) {
    ScopedDisplay display;
    ASSERT_TRUE(display.Ok());
    TestWindow window(160, 120);
    videoOut.SetHwnd(window.Handle());
    // Both modes run on the same object, which is closed at the end of each pass and reopened at
    // the start of the next.
    for (const int mode : {kLatencySmooth, kLatencyLow}) {
        SCOPED_TRACE(mode == kLatencyLow ? "low delay" : "smooth");
        ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(kVideoH264, 320, 240)), 0);
        ASSERT_EQ(object->SetLatencyMode(mode), 0);
        // One at a time: every picture is on time.
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(Feed(i, 1000, uint32_t(i * 40)), 0);
            // Waiting until each block has been taken before feeding the next keeps every picture
            // on time.
            ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == int(i) + 1; }));
        }
        ASSERT_TRUE(WaitFor([&] { return object->ShownCount() >= int(units.size()) - 1; }));
        EXPECT_EQ(object->LateCount(), 0);
        // Bursts: the pictures before the newest are late.
        const int before = object->ShownCount();
        constexpr int kBursts = 3;
        for (int burst = 0; burst < kBursts; ++burst) {
            for (size_t i = 0; i < units.size(); ++i) {
                // Each burst is fed all at once with a newer second (1001, 1002, 1003) than the
                // one-at-a-time pass, so every picture but the newest has a successor already
                // waiting.
                ASSERT_EQ(Feed(i, 1001 + uint32_t(burst), uint32_t(i * 40)), 0);
            }
            // The one-at-a-time pass took units.size() blocks and each burst adds as many; with 6
            // units, the total after burst 0 is 12 and after burst 2 it is 24.
            const int taken = int(units.size()) * (burst + 2);
            ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == taken; }));
        }
        // Every burst picture ends up either shown or counted late; only how they split depends on
        // the mode.
        ASSERT_TRUE(WaitFor([&] {
            return object->ShownCount() + object->LateCount() >= before + kBursts * int(units.size());
        }));
        if (mode == kLatencyLow) {
            EXPECT_GE(object->LateCount(), 1) << "late pictures are not shown";
            EXPECT_GE(object->ShownCount(), before + kBursts) << "the newest of each burst is shown";
        } else {
            EXPECT_EQ(object->LateCount(), 0);
            EXPECT_EQ(object->ShownCount(), before + kBursts * int(units.size()));
        }
        EXPECT_TRUE(Near(window.Pixel(40, 30), Rgb{255, 0, 0}));
        EXPECT_EQ(object->Close(), 0);
    }
}

// Changing the handle in the video output during playback, without reopening the object, must send
// the following pictures to the new window.
TEST_F(ClipObjectTest, PicturesFollowTheVideoOutToANewWindow) {
    ScopedDisplay display;
    ASSERT_TRUE(display.Ok());
    TestWindow first(160, 120);
    ASSERT_TRUE(first.Ok());
    videoOut.SetHwnd(first.Handle());
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(kVideoH264, 320, 240)), 0);
    // The decoder may hold the very first picture back by one packet.
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(Feed(i, 1000, uint32_t(i * 40)), 0);
    // At least two of the first three pictures must appear, because the decoder may hold the first
    // one back.
    ASSERT_TRUE(WaitFor([&] { return object->ShownCount() >= 2; }));
    EXPECT_TRUE(Near(first.Pixel(40, 30), Rgb{255, 0, 0}));
    // The client made its window anew (a full-screen switch): the next pictures go there.
    TestWindow second(160, 120);  // mapped over the first one
    ASSERT_TRUE(second.Ok());
    videoOut.SetHwnd(second.Handle());
    for (size_t i = 3; i < units.size(); ++i) ASSERT_EQ(Feed(i, 1000, uint32_t(i * 40)), 0);
    ASSERT_TRUE(WaitFor([&] { return object->ShownCount() >= int(units.size()) - 1; }));
    EXPECT_TRUE(Near(second.Pixel(40, 30), Rgb{255, 0, 0}));
    EXPECT_EQ(object->Close(), 0);
}

TEST_F(ClipObjectTest, InbandHeaderOfTheSameFormatKeepsTheDecoder) {
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(kVideoH264, 320, 240, 25)), 0);
    ASSERT_EQ(Feed(0), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 1; }));
    StreamHeader same = VideoHeader(kVideoH264, 320, 240, 30);  // another frame rate alone is ignored
    // An in-band header is the raw 128-byte StreamHeader with no FrameHeader in front; the object
    // takes it like any other block, which raises TakenCount to 2.
    std::vector<uint8_t> block(reinterpret_cast<uint8_t*>(&same), reinterpret_cast<uint8_t*>(&same) + 128);
    ASSERT_EQ(Input(FourCC::HEAD, block), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 2; }));
    int w = 0, h = 0;
    ASSERT_EQ(object->GetPictureSize(&w, &h), 0);
    EXPECT_EQ(w, 320) << "the decoder that decoded the key frame is still there";
    // Unit 1 is not a key frame, yet it is accepted and taken, so a header of the same codec and
    // size neither replaces the decoder nor restarts the key-frame wait.
    ASSERT_EQ(Feed(1), 0) << "no new key frame needed";
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 3; }));

    // A header with another codec replaces the decoder with one for HEVC and arms the key-frame
    // wait, so the P frame that follows is accepted with 0 but not queued.
    StreamHeader other = VideoHeader(kVideoH265, 320, 240, 25);
    std::memcpy(block.data(), &other, 128);
    ASSERT_EQ(Input(FourCC::HEAD, block), 0);
    ASSERT_TRUE(WaitFor([&] { return object->TakenCount() == 4; }));
    ASSERT_TRUE(object->HasVideoDecoder());
    EXPECT_EQ(object->VideoDecoderForTest()->CodecId(), int(AV_CODEC_ID_HEVC));
    EXPECT_EQ(Feed(2), 0);
    EXPECT_EQ(Buffered(), 0) << "a new format waits for a key frame";
}

// With no video decoder, Snapshot still returns 0 but creates no file.
TEST_F(ClipObjectTest, SnapshotWithoutVideoDecoderWritesNoFile) {
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(0, 0, 0)), 0);
    const std::string path = dir.Path() + "/none.bmp";
    EXPECT_EQ(object->Snapshot(path.c_str()), 0);
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(ClipObjectTest, DamagedPacketDoesNotStopTheFollowingOnes) {
    // Drives the decoder directly, without an object or queue; Decode returns the number of
    // pictures it produced, which is 1 for the key frame.
    CVideoDecoder decoder(0, 352, 288);
    ASSERT_EQ(decoder.Open(AV_CODEC_ID_H264), 0);
    EXPECT_EQ(decoder.Decode(units[0].data.data(), int(units[0].data.size()), 0), 1);
    std::vector<uint8_t> damaged = units[1].data;
    // Flips every third byte from offset 4 onward; the damaged packet and the seeded noise that
    // follows are decoded with their results ignored.
    for (size_t i = 4; i < damaged.size(); i += 3) damaged[i] ^= 0xA5;
    decoder.Decode(damaged.data(), int(damaged.size()), 0);
    std::vector<uint8_t> noise(3000);
    std::mt19937 random(7);
    for (auto& b : noise) b = uint8_t(random());
    decoder.Decode(noise.data(), int(noise.size()), 0);
    int pictures = 0;
    for (size_t i = 2; i < units.size(); ++i)
        pictures += decoder.Decode(units[i].data.data(), int(units[i].data.size()), 0);
    // Each of the remaining units must still yield one picture, 4 for the 6-unit clip.
    EXPECT_EQ(pictures, int(units.size()) - 2);
}

// Feeds 200 blocks of random payload, random type (including 0) and sometimes a truncated length.
// The fixed seed makes the sequence the same on every run. Afterwards the real clip must still be
// taken until the queue is empty, and Close must succeed.
TEST_F(ClipObjectTest, RandomPayloadsNeverCrashTheObject) {
    ASSERT_EQ(OpenWith(FourCC::REAL, VideoHeader(kVideoH264, 0, 0)), 0);
    std::mt19937 random(11);
    const uint32_t types[] = {FourCC::I_FR, FourCC::P_FR, FourCC::A_FR, FourCC::HEAD, 0};
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> payload(random() % 2000);
        for (auto& b : payload) b = uint8_t(random());
        const uint32_t type = types[random() % 5];
        std::vector<uint8_t> block = MakeBlock(type, payload.data(), payload.size());
        // The block is never shorter than a FrameHeader, so the modulus is never zero; after
        // resizing, the header's payload length no longer matches the bytes actually passed.
        if (random() % 4 == 0) block.resize(random() % block.size());  // headers that lie about the length
        if (object->InputData(block.data(), int(block.size()), &type, 0) == 0) ++accepted;
    }
    EXPECT_GT(accepted, 0);
    for (size_t i = 0; i < units.size(); ++i) Feed(i);
    ASSERT_TRUE(WaitFor([&] { return Buffered() == 0; }));
    EXPECT_EQ(object->Close(), 0);
}

}  // namespace

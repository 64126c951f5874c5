// libOvPlay.so as the client loads it, from a copy in a folder of the test's own
// with its own OvDecode.xml and decoder libraries beside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "BasePlaySDK.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;

namespace {

// Everything written to stderr while it lives (the library's debug lines).
class StderrCapture {
public:
    // Flushes stderr first so earlier buffered output does not land in the file, keeps a duplicate
    // of fd 2 to restore later, then points fd 2 at a fresh owner-only file.
    explicit StderrCapture(const std::string& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores fd 2 only on the first call, since m_saved is set to -1 afterwards; every call,
    // including the one from the destructor, rereads the whole file.
    std::string Stop() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
        std::ifstream in(m_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~StderrCapture() { Stop(); }

private:
    std::string m_path;
    // -1 whenever stderr is not redirected.
    int m_saved = -1;
};

// Each test gets its own folder holding a copy of the library in app/, a sub/ folder, and a call
// log that the test decoders write to, with lines such as "ok create" as the expectations show.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = m_dir.Path() + "/app/";
        fs::create_directories(m_app + "sub");
        fs::copy_file(OVPLAY_LIB, m_app + "libOvPlay.so");
        setenv("TEST_DECODER_LOG", (m_dir.Path() + "/calls.log").c_str(), 1);
    }
    void TearDown() override {
        // m_lib is set only once Open has succeeded.
        if (m_lib) ::dlclose(m_lib);
    }
    // Each call overwrites the file; the empty-map test relies on rewriting it between lookups.
    void Xml(const std::string& text) { std::ofstream(m_app + "OvDecode.xml") << text; }
    // The variant picks libtestdec_<variant>.so from DECODER_DIR, copied under whatever name the
    // XML uses.
    void Decoder(const char* variant, const std::string& to) {
        fs::copy_file(std::string(DECODER_DIR) + "/libtestdec_" + variant + ".so", m_app + to);
    }
    // An ASSERT failing here returns only from Open, so callers go on with whichever pointers are
    // still null.
    void Open() {
        // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps this copy's symbols out of
        // the global namespace.
        m_lib = ::dlopen((m_app + "libOvPlay.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << ::dlerror();
        m_get = reinterpret_cast<PFN_GetDecodeVideoFactory>(::dlsym(m_lib, "GetDecodeVideoFactory"));
        m_scan = reinterpret_cast<PFN_ScanHardDecodeFactory>(::dlsym(m_lib, "ScanHardDecodeFactory"));
        m_createOut = reinterpret_cast<PFN_CreateVideoOut>(::dlsym(m_lib, "CreateVideoOut"));
        m_destroyOut = reinterpret_cast<PFN_DestroyVideoOut>(::dlsym(m_lib, "DestroyVideoOut"));
        m_destroyFactory = reinterpret_cast<PFN_DestroyFactory>(::dlsym(m_lib, "DestroyFactory"));
        ASSERT_TRUE(m_get && m_scan && m_createOut && m_destroyOut && m_destroyFactory);
    }
    // The code is four characters plus the terminating NUL; the soft flag is passed as 1 or 0.
    CDecodeVideoFactory* Get(const char (&code)[5], bool soft) {
        const uint32_t c = MakeFourCC(code);
        return m_get(&c, soft ? 1 : 0);
    }
    // Returns an empty string when no decoder has written the log yet.
    std::string Calls() {
        std::ifstream in(m_dir.Path() + "/calls.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TestDir m_dir;
    std::string m_app;
    void* m_lib = nullptr;
    PFN_GetDecodeVideoFactory m_get = nullptr;
    PFN_ScanHardDecodeFactory m_scan = nullptr;
    PFN_CreateVideoOut m_createOut = nullptr;
    PFN_DestroyVideoOut m_destroyOut = nullptr;
    PFN_DestroyFactory m_destroyFactory = nullptr;
};

}  // namespace

// SUBD is found through its Path sub/, FLAT through the library's own folder once missing/ fails,
// and each library is created once, so the log holds exactly two "ok create" lines.
TEST_F(Registry, LoadsByPathAndFallsBackToTheLibraryDirectory) {
    Decoder("ok", "sub/libdec.so");
    Decoder("ok", "libflat.so");
    Xml(R"(<Root><Soft>
             <DecodeSdk ID="SUBD" FileName="libdec.so" Path="sub/"/>
             <DecodeSdk ID="FLAT" FileName="libflat.so" Path="missing/"/>
           </Soft></Root>)");
    Open();
    CDecodeVideoFactory* sub = Get("SUBD", true);
    ASSERT_NE(sub, nullptr);
    // A maximum of 4 is what the ok decoder reports.
    EXPECT_EQ(sub->GetMaxCount(), 4);
    EXPECT_NE(Get("FLAT", true), nullptr) << "a Path to a missing file falls back to the library's directory";
    EXPECT_EQ(Get("SUBD", true), sub) << "loaded once";
    EXPECT_EQ(Calls(), "ok create\nok create\n");
}

// The capture starts after Open, so only the lookups' messages are caught: one for a missing file,
// one for a library without the factory export, and one for a code the XML lacks.
TEST_F(Registry, MissingFilesExportsAndCodesGiveNullWithTheirMessages) {
    Decoder("noexport", "libnoexp.so");
    Xml(R"(<Root><Soft>
             <DecodeSdk ID="GONE" FileName="libabsent.so" Path=""/>
             <DecodeSdk ID="NOEX" FileName="libnoexp.so" Path=""/>
           </Soft></Root>)");
    Open();
    StderrCapture err(m_dir.Path() + "/err.txt");
    EXPECT_EQ(Get("GONE", true), nullptr);
    EXPECT_EQ(Get("NOEX", true), nullptr) << "loaded, but no factory";
    EXPECT_EQ(Get("ABSN", true), nullptr);
    const std::string lines = err.Stop();
    EXPECT_NE(lines.find("LoadLibrary() error["), std::string::npos) << lines;
    EXPECT_NE(lines.find("加载dll[" + m_app + "libabsent.so]失败， 对应卡类型为[GONE]"), std::string::npos);
    EXPECT_NE(lines.find("xml里没有对应卡[ABSN]的dll"), std::string::npos);
    // Each debug line names the source file it came from.
    EXPECT_NE(lines.find("[DecoderRegistry.cpp:"), std::string::npos) << "debug lines carry their source";
}

// A two-character ID reads as NONE and a five-character one as its first four characters; the soft
// flag chooses between the Soft and Hard lists, which do not share entries.
TEST_F(Registry, ShortAndLongIdsAndSectionsAreSeparate) {
    Decoder("ok", "libok.so");
    Xml(R"(<Root>
             <Soft><DecodeSdk ID="AB" FileName="libok.so" Path=""/><DecodeSdk ID="LONGX" FileName="libok.so" Path=""/></Soft>
             <Hard><DecodeSdk ID="HARD" FileName="libok.so" Path=""/></Hard>
           </Root>)");
    Open();
    EXPECT_NE(Get("NONE", true), nullptr) << "a two-character ID reads as NONE";
    EXPECT_NE(Get("LONG", true), nullptr) << "five characters: the first four";
    EXPECT_EQ(Get("HARD", true), nullptr) << "hardware code not in the software list";
    EXPECT_NE(Get("HARD", false), nullptr);
    EXPECT_EQ(Get("LONG", false), nullptr);
}

// The library is opened before any XML exists; an empty map makes the next lookup read the file
// again, while a filled one keeps what it read.
TEST_F(Registry, AMapIsReadOnlyWhileItIsEmpty) {
    Decoder("ok", "libok.so");
    Open();
    EXPECT_EQ(Get("FRST", true), nullptr) << "no OvDecode.xml yet";
    Xml(R"(<Root><Soft><DecodeSdk ID="FRST" FileName="libok.so" Path=""/></Soft></Root>)");
    EXPECT_NE(Get("FRST", true), nullptr) << "an empty map reads the file again";
    Xml(R"(<Root><Soft><DecodeSdk ID="SCND" FileName="libok.so" Path=""/></Soft></Root>)");
    EXPECT_EQ(Get("SCND", true), nullptr) << "a filled map does not";
}

// Three hard entries are tried in order: ZERO loads but fails its check and is unloaded, LATE has
// no file yet, and GOOD is found and reported through the out-parameter.
TEST_F(Registry, ScanSkipsADeviceThatDidNotInitialiseAndRetriesAnUnloadableOne) {
    Decoder("zero", "libzero.so");
    Decoder("ok", "libok.so");
    Xml(R"(<Root><Hard>
             <DecodeSdk ID="ZERO" FileName="libzero.so" Path=""/>
             <DecodeSdk ID="LATE" FileName="liblate.so" Path=""/>
             <DecodeSdk ID="GOOD" FileName="libok.so" Path=""/>
           </Hard></Root>)");
    Open();
    // Reset so a stale value cannot pass the check.
    uint32_t code = 0;
    StderrCapture err(m_dir.Path() + "/err.txt");
    EXPECT_EQ(m_scan(&code), 1);
    EXPECT_EQ(code, MakeFourCC("GOOD"));
    const std::string lines = err.Stop();
    EXPECT_NE(lines.find("卡类型为[ZERO]硬解码卡没有初始化成功"), std::string::npos) << lines;
    EXPECT_NE(Calls().find("zero create\nzero destroy\n"), std::string::npos)
        << "unloaded after the failed check";

    // The unloadable library appears: the next scan tries it, the failed one stays skipped.
    Decoder("ok", "liblate.so");
    code = 0;
    EXPECT_EQ(m_scan(&code), 1);
    EXPECT_EQ(code, MakeFourCC("LATE"));
    // Searching for "zero create" after the first "zero destroy" finds nothing, so the second scan
    // did not load ZERO again.
    EXPECT_EQ(Calls().find("zero create", Calls().find("zero destroy")), std::string::npos);
}

// CreateVideoOut hands out an object with no window; a second create into the same pointer
// replaces the held object, and DestroyVideoOut nulls the caller's pointer.
TEST_F(Registry, VideoOutObjects) {
    Open();
    CVideoOut* out = nullptr;
    m_createOut(&out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetHwnd(), 0u);
    out->SetHwnd(0x1234);
    const DisplayInfo info{1, 2, 640, 360};
    out->SetDisplayInfo(&info);
    EXPECT_EQ(out->GetDisplayInfo()->height, 360);
    EXPECT_NE(out->GetDisplayInfo(), &info) << "the object keeps its own copy";

    CVideoOut* held = out;
    m_createOut(&out);  // replaces (and destroys) the object it held
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(out->GetHwnd(), 0u);
    (void)held;

    class Foreign : public CVideoOut {
    public:
        void SetHwnd(HWND) override {}
        HWND GetHwnd() override { return 7; }
        void SetDisplayInfo(const DisplayInfo*) override {}
        const DisplayInfo* GetDisplayInfo() override { return nullptr; }
    } foreign;
    // foreign lives on the stack, so the checks confirm the library only cleared the pointer and
    // did not delete it.
    CVideoOut* pForeign = &foreign;
    m_destroyOut(&pForeign);
    EXPECT_EQ(pForeign, nullptr);
    EXPECT_EQ(foreign.GetHwnd(), 7u) << "not deleted";
    m_destroyOut(&out);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Registry, DestroyFactoryUnloadsHardLibrariesAndTheWatchdogEndsTheProcess) {
    Decoder("ok", "libok.so");
    Xml(R"(<Root><Hard><DecodeSdk ID="HARD" FileName="libok.so" Path=""/></Hard></Root>)");
    Open();
    // EXPECT_EXIT runs the block in a child process; exit codes 10 to 13 mark which step failed,
    // and success means the watchdog ends the child with 0 and writes "KillFactory" to stderr.
    EXPECT_EXIT(
        {
            if (!Get("HARD", false)) std::_Exit(10);
            const uint32_t code = MakeFourCC("HARD");
            m_destroyFactory(&code, 0);  // no flag: nothing happens
            if (Calls().find("destroy") != std::string::npos) std::_Exit(11);
            m_destroyFactory(&code, 3);
            if (Calls().find("ok destroy") == std::string::npos) std::_Exit(12);
            if (!Get("HARD", false)) std::_Exit(13);  // read and loaded again
            for (;;) ::pause();                       // the watchdog ends us with 0
        },
        ::testing::ExitedWithCode(0), "KillFactory");
}

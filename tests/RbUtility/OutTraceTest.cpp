// Trace records, rollover, path helpers, debug output and the assertion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "RbUtility/OutTrace.h"
#include "common/TestDir.h"

using namespace RbUtility;
using namespace RbUtility::Debug;
namespace fs = std::filesystem;

namespace {

// A trace whose records go to a directory of the test's choosing.
class DirTrace : public TOutTrace {
public:
    DirTrace(std::string dir, bool debugOut = false)
        : TOutTrace("work.log", "err.log", debugOut, false), m_dir(dir) {}
    bool GetLogDir(int, std::string& dir) override {
        dir = m_dir;
        return m_enabled;
    }
    std::string m_dir;
    bool m_enabled = true;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects what goes to the debugger output while it lives.
struct DebugCapture {
    std::vector<std::string> lines;
    DebugCapture() {
        SetDebugSink([this](const std::string& s) { lines.push_back(s); });
    }
    ~DebugCapture() { SetDebugSink(nullptr); }
};

}  // namespace

TEST(OutTrace, WritesEachRecordKindWithItsLayout) {
    TestDir dir;
    DirTrace trace(dir.Path() + "/");
    const int pid = static_cast<int>(GetCurrentProcessId());
    trace.OutErr("..\\src/Foo.cpp", 12, "bad %s", "thing");
    trace.OutErrCode("/a/b/Bar.cpp", 7, 0, "code %d", 5);
    trace.OutInfo("Baz.cpp", 99, "hello");

    const std::string timeLine = R"(\[Time\]:     \d{4}-\d\d-\d\d \d\d:\d\d:\d\d-\d{3}\r\n)";
    const std::string err = ReadAll(dir.Path() + "/err.log");
    EXPECT_TRUE(std::regex_match(
        err, std::regex(timeLine + "\\[Source\\]:   Foo.cpp\\[12\\]\\(" + std::to_string(pid) +
                        "\\)\r\n\\[Err-Info\\]: bad thing\r\n\r\n" + timeLine +
                        "\\[Source\\]:   Bar.cpp\\[7\\]\\(" + std::to_string(pid) +
                        "\\)\r\n\\[Err-Code\\]: 0\r\n\\[Err-Info\\]: code 5\r\n\r\n")))
        << err;
    const std::string work = ReadAll(dir.Path() + "/work.log");
    EXPECT_TRUE(
        std::regex_match(work, std::regex(timeLine + "\\[Source\\]:   Baz.cpp\\[99\\]\\(" +
                                          std::to_string(pid) + "\\)\r\n\\[Info\\]:     hello\r\n\r\n")))
        << work;
}

TEST(OutTrace, RollsOverOnlyPastTwentyMebibytesAndKeepsOneGeneration) {
    TestDir dir;
    DirTrace trace(dir.Path() + "/");
    const fs::path log = dir.Path() + "/err.log";
    const fs::path bak = dir.Path() + "/err.bak";

    trace.OutErr("a.cpp", 1, "x");
    const auto recordSize = fs::file_size(log);  // every record of this call has the same size

    fs::resize_file(log, kMaxLogSize - recordSize);
    trace.OutErr("a.cpp", 1, "x");
    EXPECT_EQ(fs::file_size(log), uint64_t(kMaxLogSize)) << "exactly the limit is kept";
    EXPECT_FALSE(fs::exists(bak));

    trace.OutErr("a.cpp", 1, "x");
    EXPECT_FALSE(fs::exists(log));
    ASSERT_TRUE(fs::exists(bak));
    EXPECT_EQ(fs::file_size(bak), kMaxLogSize + recordSize);

    trace.OutErr("a.cpp", 1, "x");
    fs::resize_file(log, kMaxLogSize);
    trace.OutErr("a.cpp", 1, "x");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(bak), kMaxLogSize + recordSize) << "the second rollover replaced the first .bak";
}

TEST(OutTrace, MissingDirectoryDropsRecordsButStillMirrors) {
    TestDir dir;
    DebugCapture capture;
    DirTrace trace(dir.Path() + "/absent/", true);
    trace.OutInfo("x.cpp", 3, "still seen");
    EXPECT_FALSE(fs::exists(dir.Path() + "/absent"));
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_THAT(capture.lines[0], ::testing::StartsWith("[Time]:     "));
    EXPECT_THAT(capture.lines[1], ::testing::HasSubstr("[Info]:     still seen\r\n"));

    capture.lines.clear();
    trace.m_enabled = false;
    trace.OutInfo("x.cpp", 3, "dropped");
    EXPECT_TRUE(capture.lines.empty()) << "a refused directory also drops the mirror";
}

TEST(OutTrace, ErrnoIsUntouchedByLogging) {
    TestDir dir;
    DirTrace trace(dir.Path() + "/absent/");
    errno = 1234;
    trace.OutErr("x.cpp", 1, "y");
    EXPECT_EQ(errno, 1234);
}

TEST(OutTrace, SetLogFileStripsPathsAndPicksTheDirectory) {
    TOutTrace trace;
    EXPECT_EQ(trace.WorkLogName(), " ");
    EXPECT_TRUE(trace.DebugOutput());
    trace.SetLogFile("d:/x/y/work.log", "c:\\z\\err.log", false, true);
    EXPECT_EQ(trace.WorkLogName(), "work.log");
    EXPECT_EQ(trace.ErrLogName(), "err.log");
    std::string dir;
    ASSERT_TRUE(trace.GetLogDir(0, dir));
    EXPECT_EQ(dir, GetAppDir());
    EXPECT_EQ(dir.back(), '/');

    TOutTrace fixed("w.log", "e.log", false, false);
    setenv("XDG_STATE_HOME", "/tmp/quelix-state", 1);
    ASSERT_TRUE(fixed.GetLogDir(1, dir));
    EXPECT_EQ(dir, "/tmp/quelix-state/N7/");
}

TEST(TextHelpers, PathFunctions) {
    struct Case {
        const char* path;
        const char* fileName;
        const char* backslashed;
        const char* forwarded;
    } cases[] = {
        {"..\\src/Foo.cpp", "Foo.cpp", "..\\src\\Foo.cpp", "../src/Foo.cpp"},
        {"d:/x/y/work.log", "work.log", "d:\\x\\y\\work.log", "d:/x/y/work.log"},
        {"plain", "plain", "plain", "plain"},
        {"dir/", "", "dir\\", "dir/"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(NormalizeSlashes(c.path, true), c.backslashed) << c.path;
        EXPECT_EQ(NormalizeSlashes(c.path, false), c.forwarded) << c.path;
    }
    EXPECT_EQ(GetFileName(std::wstring(L"a\\b/c.txt")), L"c.txt");
    EXPECT_EQ(ReplaceExt(std::string("/v/ktclient_err.log"), ".bak"), "/v/ktclient_err.bak");
    EXPECT_EQ(ReplaceExt(std::string("noext"), ".bak"), "noext.bak");
    EXPECT_EQ(ReplaceExt(std::string("/a.b/file"), ".x"), "/a.x") << "the last dot of the whole path";
    EXPECT_EQ(ReplaceExt(std::wstring(L"w.log"), L".bak"), L"w.bak");
}

TEST(TextHelpers, FormatStringStopsAt599Characters) {
    const std::string longText(1000, 'a');
    EXPECT_EQ(FormatString("%s", longText.c_str()).size(), 599u);
    EXPECT_EQ(FormatString("%d-%s", 7, "x"), "7-x");
    const std::wstring longWide(1000, L'w');
    EXPECT_EQ(FormatString(L"%ls", longWide.c_str()).size(), 599u);
    EXPECT_EQ(FormatString(L"%d", 42), L"42");
}

TEST(TextHelpers, DebugOutputLines) {
    DebugCapture capture;
    DebugOut("n=%d", 3);
    DebugOutAt("..\\src/Foo.cpp", 42, "msg %s", "x");
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0], "n=3\n");
    EXPECT_EQ(capture.lines[1], "[Foo.cpp:42]: msg x\n");
}

TEST(TextHelpers, ErrorTextAndRange) {
    EXPECT_EQ(GetErrorText(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(GetErrorText(), "Permission denied");
    EXPECT_TRUE(RbInRange(0, 0, 100));
    EXPECT_TRUE(RbInRange(100, 0, 100));
    EXPECT_FALSE(RbInRange(101, 0, 100));
    EXPECT_FALSE(RbInRange(-1, 0, 100));
}

namespace {
std::vector<std::pair<std::string, std::string>> g_boxes;
AssertAnswer g_answer = AssertAnswer::Ignore;
AssertAnswer RecordBox(const std::string& caption, const std::string& text) {
    g_boxes.emplace_back(caption, text);
    return g_answer;
}
}  // namespace

TEST(RbAssertTest, IgnoreGoesOnWithTheBoxTextUnshortened) {
    g_boxes.clear();
    g_answer = AssertAnswer::Ignore;
    auto previous = SetAssertHandler(&RecordBox);
    const int uiValue = 101;
    errno = 2;
    RbAssert(RbInRange(uiValue, 0, 100));
    const int line = __LINE__ - 1;
    bool reached = true;
    RbAssert(uiValue > 0);  // true: no box
    SetAssertHandler(previous);

    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_TRUE(reached);
    EXPECT_EQ(g_boxes[0].first, "断言失败(Assert fail)!");
    EXPECT_EQ(g_boxes[0].second, std::string("文件名(File): \r\n") + __FILE__ + "\r\n\r\n行数(Line): \r\n" +
                                     std::to_string(line) +
                                     "\r\n\r\n表达式(Expression): \r\nRbInRange(uiValue, 0, 100)\r\n\r\n"
                                     "错误码(Error Code): \r\n2");
}

TEST(RbAssertTest, AbortExitsWithCodeThree) {
    EXPECT_EXIT(
        {
            g_answer = AssertAnswer::Abort;
            SetAssertHandler(&RecordBox);
            RbAssert(1 == 2);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(WinFile, OpenModes) {
    TestDir dir;
    const std::string path = dir.Path() + "/f.bin";
    IO::CWinFileImp<> file;
    EXPECT_FALSE(file.Open(path, IO::kAccessRead, false)) << "read opens existing files only";
    EXPECT_EQ(file.Write("x", 1), 0u) << "closed";

    ASSERT_TRUE(file.Open(path, IO::kAccessReadWrite, false));
    EXPECT_EQ(file.Write("hello", 5), 5u);
    EXPECT_EQ(file.Tell(), 5);
    ASSERT_TRUE(file.Open(path, IO::kAccessReadWrite, false));
    ASSERT_TRUE(file.Seek(0, IO::kFileEnd));
    EXPECT_EQ(file.Write("!", 1), 1u);
    EXPECT_EQ(file.Write(nullptr, 1), 0u);
    file.Close();
    EXPECT_EQ(ReadAll(path), "hello!");

    ASSERT_TRUE(file.Open(path, IO::kAccessWrite, true));
    IO::CWinFileImp<> other;
    EXPECT_FALSE(other.Open(path, IO::kAccessReadWrite, true)) << "exclusive keeps other exclusive opens out";
    file.Close();
    EXPECT_EQ(fs::file_size(path), 0u) << "write truncates";
    EXPECT_TRUE(other.Open(path, IO::kAccessReadWrite, true));
}

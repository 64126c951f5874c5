// Language folders, settings, localisation and the p2p URL handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/core/SysSettings.h"
#include "KtClient/core/UrlProtocol.h"
#include "common/TestDir.h"

using namespace KtClient;
namespace fs = std::filesystem;

namespace {

// A shipped language file: the built one for Traditional Chinese (made from
// Simplified Chinese when the resources are built), the source for the others.
std::string LangFilePath(const std::string& folder) {
    if (folder == "cht/") return std::string(QUELIX_APP_DIR) + "/lang/cht/client.xml";
    return std::string(QUELIX_SOURCE_DIR) + "/resources/lang/" + folder + "client.xml";
}

// The texts of a language file in order, and the file with each text taken
// out: two files with one skeleton have the same forms, names and positions.
struct LangFile {
    std::string skeleton;
    std::vector<std::string> texts;
};

// Reads the whole file into one string; a file that can't be opened yields an empty skeleton and
// no texts, which is why the tests below assert the Chinese list is not empty before comparing.
LangFile ReadLangFile(const std::string& path) {
    std::ifstream in(path);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first alternative (groups 1-3) captures the text of a Value or Hint attribute, the
    // second (groups 4-6) the text between Item tags; neither text may hold a quote or a '<'.
    static const std::regex unit(R"(((?:Value|Hint)=")([^"]*)(")|(<Item>)([^<]*)(</Item>))");
    LangFile file;
    auto last = xml.cbegin();
    for (std::sregex_iterator it(xml.begin(), xml.end(), unit), end; it != end; ++it) {
        const std::smatch& m = *it;
        // Only the attribute alternative sets group 1, so this picks which group triple holds the
        // delimiters and the text.
        const bool attr = m[1].matched;
        // Copies everything between the previous match and this one unchanged.
        file.skeleton.append(last, m[0].first);
        // Keeps the delimiters and puts \x01 in place of the text, e.g. Value="Add" becomes
        // Value="\x01" while "Add" goes to texts.
        file.skeleton += attr ? m[1].str() + "\x01" + m[3].str() : m[4].str() + "\x01" + m[6].str();
        file.texts.push_back(attr ? m[2].str() : m[5].str());
        last = m[0].second;
    }
    // The tail after the last match, so the skeleton holds the whole file.
    file.skeleton.append(last, xml.cend());
    return file;
}

// Decodes UTF-8 by its lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
// otherwise four.
std::u32string Utf32(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; for len 3 the mask is 0xFF >> 4 = 0x0F, so E4
        // B8 AD gives 4, then (4 << 6) | 0x38 = 0x138, then (0x138 << 6) | 0x2D = 0x4E2D.
        char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        // Stops at the end of the text, so a sequence cut short yields the bits read so far.
        for (int k = 1; k < len && i + size_t(k) < text.size(); ++k)
            cp = (cp << 6) | (text[i + size_t(k)] & 0x3F);
        out.push_back(cp);
        i += size_t(len);
    }
    return out;
}

// Product and standard names, numbers and punctuation stay as they are in every language.
bool IsNameOrNumber(const std::string& text) {
    if (text == "Quelix Explorer" || text == "Wi-Fi") return true;
    // True when the text has no letter and no byte at or above 0x80, e.g. "1/2" or "...".
    return std::all_of(text.begin(), text.end(), [](char c) {
        return !std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
    });
}
// Creates the missing parent folders; binary mode writes the text byte for byte.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(Env, LanguageFoldersByIdAndLocale) {
    const std::pair<uint16_t, const char*> folders[] = {
        {1028, "cht/"}, {3076, "cht/"}, {5124, "cht/"}, {1037, "hebrew/"}, {1041, "jap/"},
        {2052, "chs/"}, {4100, "chs/"}, {1033, "en/"},  {1031, "en/"},
    };
    // Ids with no folder of their own, such as 1031, are expected to fall back to en/.
    for (auto [id, folder] : folders) EXPECT_STREQ(GetLangFolder(id), folder) << id;

    const std::pair<const char*, uint16_t> locales[] = {
        {"zh_CN.UTF-8", 2052}, {"zh_SG", 2052},       {"zh_TW.UTF-8", 1028}, {"zh_HK", 3076}, {"zh_MO", 5124},
        {"he_IL", 1037},       {"ja_JP.UTF-8", 1041}, {"de_DE", 1033},       {"C", 1033},
    };
    // Cleared so that only LANG differs from one case to the next.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (auto [locale, id] : locales) {
        setenv("LANG", locale, 1);
        EXPECT_EQ(GetUserDefaultLangID(), id) << locale;
    }
    // After choosing 2052, both the language and the skin folder are expected to sit under chs/ in
    // the application folder.
    SetLangId(2052);
    EXPECT_EQ(GetLangDir(), RbUtility::GetAppDir() + "lang/chs/");
    EXPECT_EQ(GetSkinDir(), RbUtility::GetAppDir() + "skin/chs/");
    EXPECT_EQ(SetFontCharset(1028).charset, 136);
    EXPECT_EQ(SetFontCharset(1037).charset, 177);
    EXPECT_EQ(SetFontCharset(1041).charset, 128);
    EXPECT_EQ(SetFontCharset(2052).charset, 0);
    EXPECT_FALSE(SetFontCharset(2052).family.empty()) << "Chinese needs a CJK-capable font";
    // The data folder is expected to follow HOME.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(GetDataDir(), "/home/someone/OvData/Quelix/");
}

TEST(Env, SysSettingsFromTheUserFolderFirst) {
    TestDir dir;
    // The config folder is still empty here, so the settings path is expected to fall back to
    // sys.xml in the application folder; once the file is written below, the user's copy wins.
    setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    EXPECT_EQ(GetSysSettingsPath(), RbUtility::GetAppDir() + "sys.xml");
    const std::string path = dir.Path() + "/Quelix/sys.xml";
    // Every element is set, with preset_max left empty and p2p_server given twice to check that
    // both end up in the list.
    Write(
        path,
        "<root><preset_max></preset_max><def_user>root</def_user><def_pass>s3cret</def_pass><share>0</share>"
        "<p2p_server>127.0.0.1:1000</p2p_server><p2p_server>127.0.0.2:1001</p2p_server>"
        "<lan_broadcast>127.255.255.255</lan_broadcast><local_addr>127.0.0.1</local_addr>"
        "<update_url>http://127.0.0.1:9/u</update_url><microphone>USB Mic</microphone>"
        "<talk_mode>hold</talk_mode></root>");
    EXPECT_EQ(GetSysSettingsPath(), path);
    const SysSettings s = LoadSysSettings(path);
    EXPECT_TRUE(s.loaded);
    EXPECT_EQ(s.presetMax, 128) << "empty means 128";
    EXPECT_EQ(s.defUser, "root");
    EXPECT_EQ(s.defPass, "s3cret");
    EXPECT_FALSE(s.shareVisible);
    EXPECT_EQ(s.p2pServers, (std::vector<std::string>{"127.0.0.1:1000", "127.0.0.2:1001"}));
    EXPECT_EQ(s.lanBroadcast, "127.255.255.255");
    EXPECT_EQ(s.localAddrs, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(s.updateBaseUrl, "http://127.0.0.1:9/u");
    EXPECT_EQ(s.microphone, "USB Mic");
    EXPECT_TRUE(s.talkWhileHeld);

    // Out of order: the designed elements are searched one after another.
    Write(path, "<root><share>0</share><preset_max>64</preset_max></root>");
    const SysSettings late = LoadSysSettings(path);
    EXPECT_EQ(late.presetMax, 64);
    EXPECT_TRUE(late.shareVisible) << "share stands before preset_max: not found after it";

    // A missing file gives the defaults, and they differ from an empty element: presetMax is 255
    // here but 128 for an empty preset_max.
    const SysSettings missing = LoadSysSettings(dir.Path() + "/absent.xml");
    EXPECT_FALSE(missing.loaded);
    EXPECT_EQ(missing.presetMax, 255);
    EXPECT_TRUE(missing.shareVisible);
    EXPECT_EQ(missing.lanBroadcast, "255.255.255.255");
    EXPECT_EQ(missing.microphone, "") << "the system's default microphone";
    EXPECT_FALSE(missing.talkWhileHeld) << "a click starts talk, a click stops it";
}

TEST(Localisation, KeyedAndPositionalListsWithTheirFallbacks) {
    TestDir dir;
    const std::string path = dir.Path() + "/client.xml";
    // The file holds a second item whose name differs from BtnAdd only in case, an empty Hint, an
    // escaped ampersand, and no Other list under MainForm.
    Write(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<AppRoot>
  <MainForm>
    <Controls>
      <Item Name="MainForm" Value="Quelix" Hint=""/>
      <Item Name="BtnAdd" Value="Add" Hint="Add a camera"/>
      <Item Name="btnadd" Value="Second" Hint="ignored"/>
    </Controls>
    <MsgBox><Item>Quit?</Item><Item>Too old</Item></MsgBox>
  </MainForm>
  <AddGroup><Controls><Item>Group</Item><Item>Name:</Item></Controls><Other><Item>x &amp; y</Item></Other></AddGroup>
</AppRoot>)");
    CFormTexts main;
    // With the flag true the form answers by name; AddGroup below is loaded with false and answers
    // by position.
    ASSERT_TRUE(main.Load(path, "MainForm", true));
    EXPECT_TRUE(main.HasKeyed());
    EXPECT_EQ(main.Value("mainform"), "Quelix");
    EXPECT_EQ(main.Value("BTNADD"), "Add") << "the first item of a name counts, any case";
    EXPECT_EQ(main.Hint("btnAdd"), "Add a camera");
    // A name that is missing gives a placeholder made of the lowercased name followed by "Hint
    // null" or "Name null".
    EXPECT_EQ(main.Hint("btnUp"), "btnupHint null");
    EXPECT_EQ(main.Value("pnlPTZ"), "pnlptzName null");
    // The built-in lists are set after the load; the file's MsgBox list still takes their place,
    // and an index past the list gives "language index[n]".
    main.DefaultMsgs(MainFormMsgTexts());
    main.DefaultOthers(MainFormOtherTexts());
    EXPECT_EQ(main.Msg(1), "Too old") << "the file's list replaces the built-in one";
    EXPECT_EQ(main.Msg(3), "language index[3]");
    EXPECT_EQ(main.Other(6), "新组") << "no Other list: built-in texts";

    CFormTexts group;
    ASSERT_TRUE(group.Load(path, "AddGroup", false));
    EXPECT_EQ(group.Control(1), "Name:");
    EXPECT_EQ(group.Other(0), "x & y");
    // AddGroup has no MsgBox and no built-in list was set, so index 0 falls to the placeholder.
    EXPECT_EQ(group.Msg(0), "language index[0]");

    CFormTexts none;
    // A form the file lacks, or a file that doesn't exist, makes Load return false.
    EXPECT_FALSE(none.Load(path, "Config", false));
    EXPECT_FALSE(none.Load(dir.Path() + "/absent.xml", "MainForm", true));
    // With nothing loaded, the built-in texts answer directly.
    none.DefaultMsgs(MainFormMsgTexts());
    EXPECT_EQ(none.Msg(0), "是否确定退出? ");
    EXPECT_EQ(none.Msg(3), "复制成功!请粘贴(Ctrl+V)");
}

TEST(Localisation, ShippedFilesHaveEveryMainWindowEntry) {
    for (const char* folder : {"chs/", "en/"}) {
        const std::string path = std::string(QUELIX_SOURCE_DIR) + "/resources/lang/" + folder + "client.xml";
        CFormTexts main;
        ASSERT_TRUE(main.Load(path, "MainForm", true)) << path;
        for (const char* name :
             {"MainForm", "rzgrpbxDevice", "pnlPTZ", "btnSrchAdd", "btnAdd", "btnCloseAll", "btnUp",
              "lblYTSpeed", "btnPresetSet", "mniConfig", "mniDownload", "mniShareCode"}) {
            // Each main-window name must resolve to real text rather than the "Name null"
            // placeholder.
            EXPECT_EQ(main.Value(name).find("Name null"), std::string::npos) << folder << name;
        }
        EXPECT_EQ(main.Msgs().size(), MainFormMsgTexts().size()) << folder << ": every built-in message";
        EXPECT_EQ(main.Others().size(), MainFormOtherTexts().size()) << folder;
    }
    // Every dialog's positional lists, complete in every shipped language.
    struct Form {
        const char* name;
        size_t controls, msgs, others;
    } forms[] = {{"AddDev", 7, 0, 1},  {"AddGroup", 4, 0, 0},       {"LanSearch", 12, 0, 3},
                 {"Config", 41, 5, 6}, {"MediaDownload", 12, 4, 1}, {"SeePic", 16, 0, 0}};
    // cht/ is read from the built application folder through LangFilePath; the other folders are
    // read from the sources.
    for (const char* folder : {"chs/", "en/", "cht/", "jap/", "hebrew/"}) {
        const std::string path = LangFilePath(folder);
        for (const Form& f : forms) {
            CFormTexts texts;
            ASSERT_TRUE(texts.Load(path, f.name, false)) << folder << f.name;
            EXPECT_EQ(texts.Controls().size(), f.controls) << folder << f.name;
            EXPECT_EQ(texts.Msgs().size(), f.msgs) << folder << f.name;
            EXPECT_EQ(texts.Others().size(), f.others) << folder << f.name;
        }
    }
}

// Every language file holds the items of the Simplified Chinese one, at the
// same places, each translated into its language's script.
TEST(Localisation, EveryLanguageHoldsTheItemsOfChineseInItsOwnScript) {
    const LangFile chs = ReadLangFile(LangFilePath("chs/"));
    const LangFile en = ReadLangFile(LangFilePath("en/"));
    ASSERT_FALSE(chs.texts.empty());
    // English is held only to the skeleton, not to a script check; its texts serve below as the
    // untranslated reference.
    EXPECT_EQ(en.skeleton, chs.skeleton) << "en holds the forms, names and positions of chs";
    struct Case {
        const char* folder;
        // Unicode ranges: CJK Unified Ideographs for cht/, hiragana and katakana plus ideographs
        // for jap/, and the Hebrew letters for hebrew/.
        bool (*script)(char32_t);
    } cases[] = {
        {"cht/", [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }},
        {"jap/", [](char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF); }},
        {"hebrew/", [](char32_t c) { return c >= 0x05D0 && c <= 0x05EA; }},
    };
    for (const Case& c : cases) {
        const LangFile file = ReadLangFile(LangFilePath(c.folder));
        // Equal skeletons mean the texts line up one to one, so the same index i is valid in
        // en.texts.
        ASSERT_EQ(file.skeleton, chs.skeleton) << c.folder << ": the forms, names and positions of chs";
        for (size_t i = 0; i < file.texts.size(); ++i) {
            const std::string& text = file.texts[i];
            // Empty texts, product names and digits or punctuation carry no script, so they are
            // not checked.
            if (text.empty() || IsNameOrNumber(text)) continue;
            EXPECT_NE(text, en.texts[i]) << c.folder << " item " << i << " is still English";
            const std::u32string points = Utf32(text);
            // At least one code point of the text must fall in the language's range.
            EXPECT_TRUE(std::any_of(points.begin(), points.end(), c.script))
                << c.folder << " item " << i << " \"" << text << "\" is not in the language's script";
        }
    }
    // Compares the whole list, so a single converted text is enough to pass.
    EXPECT_NE(ReadLangFile(LangFilePath("cht/")).texts, chs.texts) << "Traditional characters, not a copy";
}

TEST(Localisation, EnglishTextsHoldNoChinese) {
    const std::string path = std::string(QUELIX_SOURCE_DIR) + "/resources/lang/en/client.xml";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every CJK ideograph and CJK punctuation mark is encoded with a lead byte 0xE3-0xE9 in UTF-8.
    size_t line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
        const auto c = static_cast<unsigned char>(text[i]);
        // Lead bytes 0xE3-0xE9 cover U+3000 to U+9FFF, so kana in that range fail this check as
        // well.
        EXPECT_FALSE(c >= 0xE3 && c <= 0xE9) << "line " << line;
    }
}

TEST(UrlHandler, InstallAndUninstallTouchExactlyTheEntryAndTheDefault) {
    TestDir dir;
    setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
    // The existing p2p default and the other entries show that registering touches only the p2p
    // line.
    Write(MimeAppsPath(),
          "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/p2p=old.desktop\n"
          "[Added Associations]\nimage/png=viewer.desktop\n");
    // The path holds a space, so the Exec line is expected to quote it before the %u argument.
    ASSERT_TRUE(RegisterUrlProtocol("/opt/quelix/Kt Client"));
    const std::string entry = Read(DesktopEntryPath());
    EXPECT_NE(entry.find("Exec=\"/opt/quelix/Kt Client\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/p2p;\n"), std::string::npos);
    EXPECT_EQ(Read(MimeAppsPath()),
              "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/p2p=quelix-p2p.desktop\n"
              "[Added Associations]\nimage/png=viewer.desktop\n");
    ASSERT_TRUE(RegisterUrlProtocol("/opt/quelix/Kt Client")) << "twice is the same as once";
    // The first and last occurrences being at the same place means the handler line appears only
    // once after a second registration.
    EXPECT_EQ(Read(MimeAppsPath()).find("p2p=quelix-p2p.desktop"), Read(MimeAppsPath()).rfind("p2p=quelix"));

    // Unregistering removes the desktop entry and drops the p2p line, leaving the rest of the file
    // byte for byte.
    ASSERT_TRUE(UnregisterUrlProtocol());
    EXPECT_FALSE(fs::exists(DesktopEntryPath()));
    EXPECT_EQ(Read(MimeAppsPath()),
              "[Default Applications]\ntext/html=browser.desktop\n[Added "
              "Associations]\nimage/png=viewer.desktop\n");

    fs::remove(MimeAppsPath());
    // Without a mimeapps file, registering creates one holding only the Default Applications
    // section and the handler line.
    ASSERT_TRUE(RegisterUrlProtocol("/x"));
    EXPECT_EQ(Read(MimeAppsPath()), "[Default Applications]\nx-scheme-handler/p2p=quelix-p2p.desktop\n");
}

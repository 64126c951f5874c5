// The client's environment and its per-user file locations.
#include "KtClient/core/AppEnv.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace KtClient {

// Never destroyed: threads that are still ending while the process exits may log.
RbUtility::Debug::TOutTrace& ClientTrace() {
    // The function-local static is built once, at the first call; C++ makes that first
    // construction thread-safe.
    static auto* trace = new RbUtility::Debug::TOutTrace("ktclient_wk.log", "ktclient_err.log", false, false);
    return *trace;
}

uint16_t GetUserDefaultLangID() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string locale;
    // The first non-empty variable wins, in this order; with none set the locale stays empty,
    // matches no prefix and gives 1033.
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    // rfind at position 0 tests only for a prefix: "zh_TW.UTF-8" matches "zh_TW" and gives 1028,
    // while a bare "zh" matches no zh_ prefix and gives 1033.
    auto starts = [&](const char* prefix) { return locale.rfind(prefix, 0) == 0; };
    if (starts("zh_CN") || starts("zh_SG")) return 2052;
    if (starts("zh_TW")) return 1028;
    if (starts("zh_HK")) return 3076;
    if (starts("zh_MO")) return 5124;
    if (starts("he")) return 1037;
    if (starts("ja")) return 1041;
    return 1033;
}

namespace {
uint16_t& LangIdSlot() {
    // Read from the environment once, at the first LangId or SetLangId call; after that only
    // SetLangId changes it.
    static uint16_t id = GetUserDefaultLangID();
    return id;
}
}  // namespace

uint16_t LangId() {
    return LangIdSlot();
}
void SetLangId(uint16_t id) {
    LangIdSlot() = id;
}

void LoadLangId() {
    FILE* file = std::fopen((RbUtility::GetAppDir() + "lang/lan.dat").c_str(), "r");
    if (!file) return;
    int id = 0;
    // The language changes only when an integer was read; it is narrowed to 16 bits, so 70000
    // becomes 4464.
    if (std::fscanf(file, "%d\n", &id) == 1) SetLangId(static_cast<uint16_t>(id));
    std::fclose(file);
}

const char* GetLangFolder(uint16_t langId) {
    switch (langId) {
        case 1028:
        case 3076:
        case 5124: return "cht/";
        case 1037: return "hebrew/";
        case 1041: return "jap/";
        case 2052:
        // 4100 can only arrive through SetLangId or lan.dat, because GetUserDefaultLangID never
        // returns it.
        case 4100: return "chs/";
        default: return "en/";
    }
}

std::string GetLangDir() {
    return RbUtility::GetAppDir() + "lang/" + GetLangFolder(LangId());
}
std::string GetSkinDir() {
    return RbUtility::GetAppDir() + "skin/" + GetLangFolder(LangId());
}

std::string GetDataDir() {
    const char* home = std::getenv("HOME");
    // With HOME unset the path becomes "/OvData/Quelix/" at the filesystem root.
    return std::string(home ? home : "") + "/OvData/Quelix/";
}

std::string& DefaultUser() {
    static std::string user = "admin";
    return user;
}

// No password is built in: the shipped sys.xml carries the factory default.
std::string& DefaultPassword() {
    static std::string password;
    return password;
}

FontChoice SetFontCharset(uint16_t langId) {
    FontChoice choice;
    switch (langId) {
        case 1028:
        case 3076:
        case 5124: choice.charset = 136; break;
        case 1037: choice.charset = 177; break;
        case 1041: choice.charset = 128; break;
        // 1033, 2052 and any other id keep charset 0, which leaves the form's charset alone.
        default: break;
    }
    // The designed texts are Chinese, so every language but Hebrew keeps a CJK-capable family.
    if (langId != 1037) choice.family = "WenQuanYi Micro Hei";
    return choice;
}

std::string GetSysSettingsPath() {
    const std::string user = RbUtility::XdgDir("XDG_CONFIG_HOME", ".config") + "/Quelix/sys.xml";
    std::error_code ec;
    // The error_code overload turns a missing or unreadable file into false instead of an
    // exception, so the copy beside the program is used.
    if (std::filesystem::is_regular_file(user, ec)) return user;
    return RbUtility::GetAppDir() + "sys.xml";
}

std::string GetUserDataDir() {
    return RbUtility::XdgDir("XDG_DATA_HOME", ".local/share") + "/Quelix/";
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Step back over continuation bytes so the cut lands on a character start.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void CopyField(char* field, size_t size, const std::string& text) {
    // A null or zero-size field is left untouched; otherwise the cut leaves one byte for the
    // terminator that memset has already written.
    if (!field || size == 0) return;
    std::memset(field, 0, size);
    const std::string cut = CutUtf8(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
}

std::string CanonicalUid(const std::string& uid) {
    const size_t begin = uid.find_first_not_of(" \t\r\n");
    // Text that is only white space gives an empty string; " ab12\n" becomes "AB12".
    if (begin == std::string::npos) return std::string();
    const size_t end = uid.find_last_not_of(" \t\r\n");
    std::string out = uid.substr(begin, end - begin + 1);
    for (char& c : out) {
        // Only ASCII letters change; bytes of other characters pass through as they are.
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return out;
}

}  // namespace KtClient

// The client's environment: language id and folders, data folder, the default
// camera login, the client's trace log, and the locations of its own files.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "RbUtility/OutTrace.h"

namespace KtClient {

// The client's trace (ktclient_wk.log / ktclient_err.log in the fixed log directory).
RbUtility::Debug::TOutTrace& ClientTrace();

// Runs fn(arg) on a new thread held by `slot`. When the system cannot start one (no
// threads or memory left) the failure is written to the error log as
// "_beginthreadex(<fn>) errno=<error>" and the result is false; the caller fails the
// operation that needed the thread instead of ending the process.
template <typename T>
bool StartThread(std::thread& slot, void (*fn)(T*), T* arg) {
    try {
        slot = std::thread(fn, arg);
        return true;
    } catch (const std::system_error& e) {
        ClientTrace().OutErr(__FILE__, __LINE__, "_beginthreadex(%p) errno=%d", reinterpret_cast<void*>(fn),
                             e.code().value());
        return false;
    }
}

// Language id of the user's locale: zh_CN/zh_SG 2052, zh_TW 1028, zh_HK 3076,
// zh_MO 5124, he 1037, ja 1041, otherwise 1033.
uint16_t GetUserDefaultLangID();
inline constexpr uint16_t kLangHebrew = 1037;
uint16_t LangId();
void SetLangId(uint16_t id);
// The first integer of lang/lan.dat beside the program, when there is one, becomes the language id.
void LoadLangId();
// "chs/", "cht/", "jap/", "hebrew/" or "en/".
const char* GetLangFolder(uint16_t langId);
std::string GetLangDir();  // <app>/lang/<folder>
std::string GetSkinDir();  // <app>/skin/<folder>
// Snapshots and downloads: $HOME/OvData/Quelix/ (the home directory is the data drive).
std::string GetDataDir();

// Login that prefills the add-device and LAN-search dialogs; set from sys.xml.
std::string& DefaultUser();
std::string& DefaultPassword();

// Font for a form of the given language: the charset the language needs (136
// traditional Chinese, 177 Hebrew, 128 Japanese; 0 leaves it alone) and a family
// that can show its script (empty leaves the family alone).
struct FontChoice {
    int charset = 0;
    std::string family;
};
FontChoice SetFontCharset(uint16_t langId);

// $XDG_CONFIG_HOME/Quelix/sys.xml when present, else sys.xml beside the program.
std::string GetSysSettingsPath();
// $XDG_DATA_HOME/Quelix/ (created 0700 on demand by the store).
std::string GetUserDataDir();

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// Copies text into a fixed field of size bytes: at most size-1 bytes, whole UTF-8
// characters only, NUL-terminated and zero-filled.
void CopyField(char* field, size_t size, const std::string& text);
// A camera's UID in the one form the client keeps and compares: without the
// white space around it and with ASCII letters in upper case (UIDs name the
// same camera whatever case they are typed in).
std::string CanonicalUid(const std::string& uid);

}  // namespace KtClient

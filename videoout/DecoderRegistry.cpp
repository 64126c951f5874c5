// Decoder library loading.
#include "DecoderRegistry.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "RbUtility/OutTrace.h"
#include "RbUtility/XmlParseSTL.h"

using RbUtility::DebugOutAt;

namespace {

// The XML list is read from OvPlayDir(), which uses its own module path only when that module's
// file name equals kLibraryName.
const char kXmlName[] = "OvDecode.xml";
const char kLibraryName[] = "libOvPlay.so";

// True only for a regular file that stat can reach; a directory or a missing path makes
// ReadSection fall back to the library's directory.
bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(RbUtility::NormalizeSlashes(path, false).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string LowerFileName(const std::string& path) {
    std::string name = RbUtility::GetFileName(path);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Run by the watchdog that DestroyFactory starts; _exit ends the whole process without running
// destructors or atexit handlers.
uint32_t KillFactory(void*, RbUtility::Thread::TEvent*, int32_t*) {
    DebugOutAt(__FILE__, __LINE__, "KillFactory");
    ::_exit(0);
}

}  // namespace

// A second call with the module open returns true at once. A library without CreateVideoFactory
// still counts as loaded and leaves factory null, so callers must check factory too.
bool DecoderEntry::Load() {
    if (module) return true;
    module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        DebugOutAt(__FILE__, __LINE__, "LoadLibrary() error[%d], [%s]", RbUtility::GetLastError(),
                   path.c_str());
        return false;
    }
    if (auto create = reinterpret_cast<PFN_CreateVideoFactory>(::dlsym(module, "CreateVideoFactory"))) {
        create(&factory);
    }
    return true;
}

// DestroyVideoFactory runs even when the module stays mapped. Factory and module are reset either
// way, so a later Load opens the library again.
void DecoderEntry::Unload() {
    if (!module) return;
    if (auto destroy = reinterpret_cast<PFN_DestroyVideoFactory>(::dlsym(module, "DestroyVideoFactory"))) {
        destroy(&factory);
    }
    factory = nullptr;
    // Software decoders and the hardware decoder library stay mapped until the process ends:
    // their threads and static objects may outlive the factory.
    if (!soft && LowerFileName(path) != "ovhwplay.dll" && LowerFileName(path) != "libovhwplay.so") {
        ::dlclose(module);
    }
    module = nullptr;
}

CDecoderRegistry::~CDecoderRegistry() {
    {
        RbUtility::Thread::ScopedLocker guard(m_softLock);
        m_soft.clear();
    }
    RbUtility::Thread::ScopedLocker guard(m_hardLock);
    m_hard.clear();
}

// dladdr on a function of this class names the file it was loaded from; under any other file name
// the application directory is used.
std::string CDecoderRegistry::OvPlayDir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&CDecoderRegistry::CodeFromId), &info) && info.dli_fname &&
        RbUtility::GetFileName(info.dli_fname) == kLibraryName) {
        const std::string path =
            RbUtility::ModulePathOf(reinterpret_cast<const void*>(&CDecoderRegistry::CodeFromId));
        return path.substr(0, path.rfind('/') + 1);
    }
    return RbUtility::GetAppDir();
}

uint32_t CDecoderRegistry::CodeFromId(const std::string& id) {
    return id.size() < 4 ? FourCC::NONE : FourCCOf(id);
}

bool CDecoderRegistry::ReadSection(const char* section, Map& map, std::vector<uint32_t>* scanList,
                                   bool soft) {
    const std::string dir = OvPlayDir();
    RbUtility::CXmlParseSTL xml;
    xml.Load(dir + kXmlName);
    if (!xml.IsWellFormed()) {
        // Second try by the bare name from the library's directory; the change of directory stays.
        if (::chdir(dir.c_str()) != 0) {
            // fall through: the bare name is then looked up where we are
        }
        xml.Load(kXmlName);
        if (!xml.IsWellFormed()) {
            DebugOutAt(__FILE__, __LINE__, "装载OvDecode.xml失败，可能是文件不存在或是语法错误");
            return false;
        }
    }
    // On any false return the map stays empty, so the next request reads the file again.
    if (!xml.FindElem(section) || !xml.IntoElem()) return false;
    while (xml.FindElem("DecodeSdk")) {
        // Missing or short IDs all map to FourCC::NONE. Such a repeat, like any repeated ID,
        // replaces the earlier entry unless that entry is loaded, and its code is pushed onto the
        // scan list again.
        const uint32_t code = CodeFromId(xml.GetAttrib("ID"));
        const std::string fileName = xml.GetAttrib("FileName");
        // Example: dir "d/", Path "hw/" and FileName "a.so" give "d/hw/a.so" when that is a
        // regular file, otherwise "d/a.so", which is not checked.
        std::string path = dir + xml.GetAttrib("Path") + fileName;
        if (!IsFile(path)) path = dir + fileName;
        path = RbUtility::NormalizeSlashes(path, false);
        auto& entry = map[code];
        // A library already loaded (the map was filled by a factory request) keeps its handle.
        if (!entry || !entry->module) {
            entry = std::make_unique<DecoderEntry>();
            entry->path = path;
            entry->soft = soft;
        }
        if (scanList) scanList->push_back(code);
    }
    xml.OutOfElem();
    return true;
}

CDecodeVideoFactory* CDecoderRegistry::GetDecodeVideoFactory(uint32_t code, bool soft) {
    RbUtility::Thread::TCSLock& lock = soft ? m_softLock : m_hardLock;
    Map& map = soft ? m_soft : m_hard;
    RbUtility::Thread::ScopedLocker guard(lock);
    // The section is read only while the map is empty, so later edits to the XML are not seen
    // until the map is cleared.
    if (map.empty() && !ReadSection(soft ? "/Root/Soft" : "/Root/Hard", map, nullptr, soft)) return nullptr;
    auto it = map.find(code);
    if (it == map.end()) {
        DebugOutAt(__FILE__, __LINE__, "xml里没有对应卡[%s]的dll", FourCCText(code).c_str());
        return nullptr;
    }
    DecoderEntry& entry = *it->second;
    if (!entry.Load()) {
        DebugOutAt(__FILE__, __LINE__, "加载dll[%s]失败， 对应卡类型为[%s]", entry.path.c_str(),
                   FourCCText(code).c_str());
        return nullptr;
    }
    return entry.factory;
}

int CDecoderRegistry::ScanHardDecodeFactory(uint32_t* pCode) {
    RbUtility::Thread::ScopedLocker guard(m_hardLock);
    // The list is rebuilt when either is empty, for example after GetDecodeVideoFactory filled
    // m_hard without a list; loaded entries keep their handles in the re-read.
    if (m_hard.empty() || m_scanList.empty()) {
        m_scanList.clear();
        if (!ReadSection("/Root/Hard", m_hard, &m_scanList, false) || m_scanList.empty()) return 0;
    }
    for (uint32_t code : m_scanList) {
        auto it = m_hard.find(code);
        // Failed entries stay skipped until the map is cleared; a library that fails to load is
        // not marked and is retried on the next scan.
        if (it == m_hard.end() || it->second->failed) continue;
        DecoderEntry& entry = *it->second;
        if (!entry.Load()) {
            DebugOutAt(__FILE__, __LINE__, "加载dll[%s]失败， 对应卡类型为[%s]", entry.path.c_str(),
                       FourCCText(code).c_str());
            continue;
        }
        if (!entry.factory) continue;
        // The first code in XML order whose factory reports a nonzero maximum count wins and stays
        // loaded. A zero count marks the entry failed and unloads it before the scan moves to the
        // next code.
        if (entry.factory->GetMaxCount() != 0) {
            if (pCode) *pCode = code;
            return 1;
        }
        entry.failed = true;
        DebugOutAt(__FILE__, __LINE__, "卡类型为[%s]硬解码卡没有初始化成功", FourCCText(code).c_str());
        entry.Unload();
    }
    return 0;
}

bool CDecoderRegistry::IsDebuggerAttached() {
    // A nonzero TracerPid means a tracer such as a debugger is attached. The number starts after
    // the 10 characters of "TracerPid:", and atoi skips the whitespace.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    }
    return false;
}

void CDecoderRegistry::DestroyFactory(const uint32_t*, unsigned flags) {
    // Only bits 0 and 1 of flags matter; pCode is not used, and every hardware entry is dropped.
    if ((flags & 3u) == 0) return;
    // Unless the process is traced, the watchdog is armed to run KillFactory, which ends the
    // process; a watchdog already running is left alone.
    if (!IsDebuggerAttached() && m_watchdog.IsStopped()) {
        m_watchdog.SetThreadFunc(&KillFactory, "KillFactory");
        m_watchdog.SetInterval(5000);
        m_watchdog.Start();
    }
    // The library has no message queue of its own to pump here: it gives the
    // caller's pending work one second, as the pump would.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    RbUtility::Thread::ScopedLocker guard(m_hardLock);
    // Each destroyed entry gets DestroyVideoFactory from Unload, and dlclose unless its file is
    // the hardware decoder library.
    m_hard.clear();
}

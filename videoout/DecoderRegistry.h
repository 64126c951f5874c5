// The registry of decoder libraries listed in OvDecode.xml beside libOvPlay.so:
// a software and a hardware map from four-character code to library entry,
// each read from its section when it is empty, each under its own lock.
// Libraries are loaded by path on first request and asked for their factory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BasePlaySDK.h"
#include "RbUtility/Thread/Lock.h"
#include "RbUtility/Thread/WinThread.h"

struct DecoderEntry {
    // First field: the library's CreateVideoFactory and DestroyVideoFactory get its address.
    CDecodeVideoFactory* factory = nullptr;
    std::string path;
    void* module = nullptr;
    bool failed = false;
    bool soft = false;

    ~DecoderEntry() { Unload(); }
    bool Load();
    void Unload();
};

class CDecoderRegistry {
public:
    ~CDecoderRegistry();

    CDecodeVideoFactory* GetDecodeVideoFactory(uint32_t code, bool soft);
    int ScanHardDecodeFactory(uint32_t* pCode);
    void DestroyFactory(const uint32_t* pCode, unsigned flags);

    // Directory of libOvPlay.so (of the running program when loaded under another name), ending in "/".
    static std::string OvPlayDir();
    // "NONE" for a missing or short ID; the first four characters otherwise.
    static uint32_t CodeFromId(const std::string& id);

private:
    using Map = std::map<uint32_t, std::unique_ptr<DecoderEntry>>;
    bool ReadSection(const char* section, Map& map, std::vector<uint32_t>* scanList, bool soft);
    static bool IsDebuggerAttached();

    RbUtility::Thread::TCSLock m_softLock;
    RbUtility::Thread::TCSLock m_hardLock;
    Map m_soft;
    Map m_hard;
    std::vector<uint32_t> m_scanList;
    RbUtility::Thread::TTmThread m_watchdog;
};

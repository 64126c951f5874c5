// POSIX forms of the few operating-system services the foundation library is
// written against: last error code, process and thread ids, a millisecond tick,
// the debugger output channel and the directories the system keeps its files in.
// Everything Linux-specific in RbUtility sits in this file.
#pragma once

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace RbUtility {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

inline int GetLastError() {
    return errno;
}
inline void SetLastError(int code) {
    errno = code;
}
inline uint32_t GetCurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}
inline uint32_t GetCurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// Milliseconds of a monotonic clock; wraps like the 32-bit tick it stands for.
inline uint32_t GetTickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The debugger output channel. One call writes one piece of text to stderr in a
// single write, so lines of concurrent threads do not interleave. Tests (and a
// program that wants the lines elsewhere) can install their own sink.
using DebugSink = std::function<void(const std::string&)>;

inline DebugSink& DebugSinkSlot() {
    static DebugSink sink;
    return sink;
}
inline std::mutex& DebugSinkLock() {
    static std::mutex lock;
    return lock;
}

inline void SetDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> guard(DebugSinkLock());
    DebugSinkSlot() = std::move(sink);
}

inline void OutputDebugString(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(DebugSinkLock());
        if (DebugSinkSlot()) {
            DebugSinkSlot()(text);
            return;
        }
    }
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
}

// A value of an XDG base directory variable, or HOME + fallback when it is unset
// or not absolute (as the base directory rules say).
inline std::string XdgDir(const char* variable, const char* homeFallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/" + homeFallback;
}

// Full path of the file (program or shared library) that holds the given code
// address; the running program when it cannot be told.
inline std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (address && ::dladdr(address, &info) && info.dli_fname && info.dli_fname[0] == '/') {
        char resolved[4096];
        if (::realpath(info.dli_fname, resolved)) return resolved;
        return info.dli_fname;
    }
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string();
    exe[n] = '\0';
    return exe;
}

}  // namespace RbUtility

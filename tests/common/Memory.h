// What this process holds (memory from /proc/self/statm, open descriptors),
// for tests that bound a flood or check that what was opened is given back.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

namespace testutil {

// AddressSanitizer keeps freed memory in quarantine and adds its own shadow, so
// the process's memory says nothing about the code's there; the plain build
// measures it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeaningful = false;
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif

struct tagMemory {
    int64_t mapped = 0;    // address space, bytes
    int64_t resident = 0;  // resident set, bytes
};

inline tagMemory ProcessMemory() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    return {pages * page, resident * page};
}

// Descriptors open in this process (the directory's own entries included, so
// compare counts, not absolute numbers).
inline size_t OpenFds() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace testutil

// What this process holds, from /proc/self/statm, for tests that bound a flood.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace testutil {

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

}  // namespace testutil

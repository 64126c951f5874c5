// Runs a command line of the test's own (ffprobe and the like on files the test
// made) and returns what it printed on standard output.
#pragma once

#include <cstdio>
#include <string>

namespace testutil {

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace testutil

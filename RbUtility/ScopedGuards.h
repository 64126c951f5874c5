// Scope guards for a file descriptor (the handle of this platform) and a C stream.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "Noncopyable.h"

namespace RbUtility::IO {

class ScopedHandle : private noncopyable {
public:
    static constexpr int kInvalid = -1;
    explicit ScopedHandle(int handle = kInvalid) : m_hHandle(handle) {}
    ~ScopedHandle() {
        if (m_hHandle != kInvalid) ::close(m_hHandle);
        m_hHandle = kInvalid;
    }
    int Get() const { return m_hHandle; }

private:
    int m_hHandle;
};

class ScopedFile : private noncopyable {
public:
    explicit ScopedFile(FILE* file = nullptr) : m_pFile(file) {}
    ~ScopedFile() {
        if (m_pFile) std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    FILE* Get() const { return m_pFile; }

private:
    FILE* m_pFile;
};

}  // namespace RbUtility::IO

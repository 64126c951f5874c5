// A temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TestDir {
public:
    TestDir() {
        char name[] = "/tmp/quelix-test-XXXXXX";
        m_path = ::mkdtemp(name) ? name : "/tmp";
    }
    ~TestDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

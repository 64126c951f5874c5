// Trace logs and the debug-output helpers every module carries.
//
// TOutTrace appends time-stamped records to a pair of plain-text logs (errors,
// work) and renames a log to ".bak" once it grows past 20 MiB, keeping one older
// generation. The log file is opened and closed for every record so that several
// objects and processes can share a file; one object's appends and rollovers are
// serialised by its own lock. Every failure of the writer is silent: a missing
// directory or an unwritable file drops the record, never the caller.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "RbAssert.h"
#include "RbPlatform.h"
#include "Thread/Lock.h"

namespace RbUtility {

// Every forward slash becomes a backslash, or every backslash a forward slash
// when toBackslash is false.
template <typename S>
inline S NormalizeSlashes(S path, bool toBackslash = true) {
    using C = typename S::value_type;
    const C from = toBackslash ? C('/') : C('\\');
    const C to = toBackslash ? C('\\') : C('/');
    for (auto& c : path) {
        if (c == from) c = to;
    }
    return path;
}
inline std::string NormalizeSlashes(const char* path, bool toBackslash = true) {
    return NormalizeSlashes(std::string(path ? path : ""), toBackslash);
}
inline std::wstring NormalizeSlashes(const wchar_t* path, bool toBackslash = true) {
    return NormalizeSlashes(std::wstring(path ? path : L""), toBackslash);
}

// The text after the last separator of either kind (the whole text without one).
template <typename S>
inline S GetFileName(const S& path) {
    using C = typename S::value_type;
    const S normal = NormalizeSlashes(path, true);
    const auto pos = normal.rfind(C('\\'));
    return pos == S::npos ? normal : normal.substr(pos + 1);
}
inline std::string GetFileName(const char* path) {
    return GetFileName(std::string(path ? path : ""));
}
inline std::wstring GetFileName(const wchar_t* path) {
    return GetFileName(std::wstring(path ? path : L""));
}

// Cuts the path at its last dot (nothing when there is none) and appends ext,
// which brings its own dot.
template <typename S>
inline S ReplaceExt(const S& path, const S& ext) {
    using C = typename S::value_type;
    const auto pos = path.rfind(C('.'));
    return (pos == S::npos ? path : path.substr(0, pos)) + ext;
}
inline std::string ReplaceExt(const std::string& path, const char* ext) {
    return ReplaceExt(path, std::string(ext));
}
inline std::wstring ReplaceExt(const std::wstring& path, const wchar_t* ext) {
    return ReplaceExt(path, std::wstring(ext));
}

// Directory of the running program, ending in "/".
inline std::string GetAppDir() {
    std::string exe = ModulePathOf(nullptr);
    const auto pos = exe.rfind('/');
    return pos == std::string::npos ? std::string("./") : exe.substr(0, pos + 1);
}

// The fixed log directory shared by the client and the engine. It is never
// created by the system: without it, their records go nowhere.
inline std::string GetFixedLogDir() {
    return XdgDir("XDG_STATE_HOME", ".local/state") + "/N7/";
}

// The system's message text for an error code.
inline std::string GetErrorText(int code) {
    return std::strerror(code);
}
inline std::string GetErrorText() {
    return GetErrorText(GetLastError());
}

__attribute__((format(printf, 1, 2))) inline void DebugOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    OutputDebugString(text + "\n");
}

__attribute__((format(printf, 3, 4))) inline void DebugOutAt(const char* file, int line, const char* format,
                                                             ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    OutputDebugString(FormatString("[%s:%d]: ", GetFileName(file).c_str(), line) + text + "\n");
}

namespace IO {

enum FileAccess { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };
enum SeekMethod { kFileBegin = SEEK_SET, kFileCurrent = SEEK_CUR, kFileEnd = SEEK_END };

// The file wrapper the trace writes through. Read opens an existing file; write
// creates or truncates; read-write opens or creates. An exclusive open holds an
// advisory lock that keeps other exclusive opens out.
template <typename S = std::string>
class CWinFileImp : private noncopyable {
public:
    CWinFileImp() { m_strPath.reserve(260); }
    ~CWinFileImp() { Close(); }

    bool Open(const S& path, int access, bool exclusive) {
        Close();
        m_strPath = path;
        int flags = O_CLOEXEC;
        switch (access) {
            case kAccessRead: flags |= O_RDONLY; break;
            case kAccessWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
            case kAccessReadWrite: flags |= O_RDWR | O_CREAT; break;
            default: return false;
        }
        m_hFile = ::open(m_strPath.c_str(), flags, 0644);
        if (m_hFile < 0) return false;
        if (exclusive && ::flock(m_hFile, LOCK_EX | LOCK_NB) != 0) {
            Close();
            return false;
        }
        return true;
    }
    bool IsOpen() const { return m_hFile >= 0; }
    bool Seek(int64_t distance, int method) {
        return IsOpen() && ::lseek(m_hFile, static_cast<off_t>(distance), method) != static_cast<off_t>(-1);
    }
    uint32_t Write(const void* buffer, uint32_t size) {
        if (!IsOpen() || !buffer) return 0;
        const char* p = static_cast<const char*>(buffer);
        uint32_t done = 0;
        while (done < size) {
            ssize_t n = ::write(m_hFile, p + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            done += static_cast<uint32_t>(n);
        }
        return done;
    }
    int64_t Tell() const {
        if (!IsOpen()) return 0;
        off_t pos = ::lseek(m_hFile, 0, SEEK_CUR);
        return pos < 0 ? 0 : static_cast<int64_t>(pos);
    }
    void Close() {
        if (m_hFile >= 0) ::close(m_hFile);
        m_hFile = -1;
    }
    const S& Path() const { return m_strPath; }

private:
    S m_strPath;
    int m_hFile = -1;
};

}  // namespace IO

namespace Debug {

// Largest log size that is kept; one more byte after an append moves the log to ".bak".
inline constexpr int64_t kMaxLogSize = 20971520;

class TOutTrace {
public:
    TOutTrace() : m_strWorkLog(" "), m_strErrLog(" "), m_bDebugOut(true), m_bOwnDir(false) {}
    TOutTrace(const std::string& workLog, const std::string& errLog, bool debugOut, bool ownDir) {
        SetLogFile(workLog, errLog, debugOut, ownDir);
    }

    void SetLogFile(const std::string& workLog, const std::string& errLog, bool debugOut, bool ownDir) {
        m_bOwnDir = ownDir;
        if (m_bOwnDir) m_strOwnDir = GetAppDir();
        m_strWorkLog = GetFileName(workLog);
        m_strErrLog = GetFileName(errLog);
        m_bDebugOut = debugOut;
    }

    // Directory for records of a kind (0 error, 1 information); false drops the record.
    virtual bool GetLogDir(int kind, std::string& dir) {
        (void)kind;
        dir = m_bOwnDir ? m_strOwnDir : GetFixedLogDir();
        return true;
    }

    __attribute__((format(printf, 4, 5))) void OutErr(const char* file, int line, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const std::string msg = FormatStringV(format, args);
        va_end(args);
        Write(0, FormatString("[Source]:   %s[%d](%d)\r\n[Err-Info]: %s\r\n\r\n", GetFileName(file).c_str(),
                              line, m_uiProcessId, msg.c_str()));
    }

    __attribute__((format(printf, 5, 6))) void OutErrCode(const char* file, int line, int code,
                                                          const char* format, ...) {
        va_list args;
        va_start(args, format);
        const std::string msg = FormatStringV(format, args);
        va_end(args);
        Write(0, FormatString("[Source]:   %s[%d](%d)\r\n[Err-Code]: %d\r\n[Err-Info]: %s\r\n\r\n",
                              GetFileName(file).c_str(), line, m_uiProcessId, code, msg.c_str()));
    }

    __attribute__((format(printf, 4, 5))) void OutInfo(const char* file, int line, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const std::string msg = FormatStringV(format, args);
        va_end(args);
        Write(1, FormatString("[Source]:   %s[%d](%d)\r\n[Info]:     %s\r\n\r\n", GetFileName(file).c_str(),
                              line, m_uiProcessId, msg.c_str()));
    }

    const std::string& WorkLogName() const { return m_strWorkLog; }
    const std::string& ErrLogName() const { return m_strErrLog; }
    const std::string& OwnDir() const { return m_strOwnDir; }
    bool DebugOutput() const { return m_bDebugOut; }
    bool OwnDirFlag() const { return m_bOwnDir; }

private:
    static std::string TimeLine() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        return FormatString("[Time]:     %.4d-%.2d-%.2d %.2d:%.2d:%.2d-%.3u\r\n", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                            static_cast<unsigned>(now.tv_nsec / 1000000));
    }

    void Write(int kind, const std::string& body) {
        const int savedErrno = errno;  // logging never changes the caller's last error
        std::string dir;
        if (!GetLogDir(kind, dir)) return;
        const std::string path = dir + (kind == 1 ? m_strWorkLog : m_strErrLog);
        const std::string timeLine = TimeLine();
        if (!path.empty()) {
            Thread::ScopedLocker guard(m_fileLock);
            IO::CWinFileImp<std::string> file;
            int64_t size = 0;
            if (file.Open(path, IO::kAccessReadWrite, false)) {
                file.Seek(0, IO::kFileEnd);
                file.Write(timeLine.data(), static_cast<uint32_t>(timeLine.size()));
                file.Write(body.data(), static_cast<uint32_t>(body.size()));
                size = file.Tell();
            }
            file.Close();
            if (size > kMaxLogSize) ::rename(path.c_str(), ReplaceExt(path, ".bak").c_str());
        }
        if (m_bDebugOut) {
            OutputDebugString(timeLine);
            OutputDebugString(body);
        }
        errno = savedErrno;
    }

    std::string m_strWorkLog;
    std::string m_strErrLog;
    std::string m_strOwnDir;
    bool m_bDebugOut = false;
    bool m_bOwnDir = false;
    uint32_t m_uiProcessId = GetCurrentProcessId();
    Thread::TCSLock m_fileLock;
};

}  // namespace Debug
}  // namespace RbUtility

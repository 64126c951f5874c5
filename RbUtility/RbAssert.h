// The always-active assertion and the text helpers it needs.
//
// RbAssert(expr) is evaluated in every build. A false expression builds the box
// text (file exactly as the build names it, line, expression as written, last
// error code) and hands it to the assertion handler, which answers Abort (exit
// code 3), Retry (break into a debugger) or Ignore (go on after the assertion).
// The client installs a handler that shows the box; headless programs keep the
// default, which prints the text to stderr and ignores; tests install one that
// records.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "RbPlatform.h"

namespace RbUtility {

// printf-style formatting into a zeroed 600-character buffer: at most 599
// characters, longer output is cut there.
inline std::string FormatStringV(const char* format, va_list args) {
    char buffer[600] = {};
    if (format) std::vsnprintf(buffer, sizeof(buffer), format, args);
    return buffer;
}
inline std::wstring FormatStringV(const wchar_t* format, va_list args) {
    wchar_t buffer[600] = {};
    if (format && std::vswprintf(buffer, 600, format, args) < 0) {
        // vswprintf writes nothing useful past the limit: keep what fits.
        buffer[599] = L'\0';
    }
    return buffer;
}

__attribute__((format(printf, 1, 2))) inline std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    return text;
}
inline std::wstring FormatString(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatStringV(format, args);
    va_end(args);
    return text;
}

namespace Debug {

enum class AssertAnswer { Abort, Retry, Ignore };
using AssertHandler = AssertAnswer (*)(const std::string& caption, const std::string& text);

inline constexpr const char* kAssertCaption = "断言失败(Assert fail)!";

inline AssertAnswer DefaultAssertHandler(const std::string& caption, const std::string& text) {
    OutputDebugString(caption + "\n" + text + "\n");
    return AssertAnswer::Ignore;
}

inline AssertHandler& AssertHandlerSlot() {
    static AssertHandler handler = &DefaultAssertHandler;
    return handler;
}

// Installs a handler (null restores the default) and returns the previous one.
inline AssertHandler SetAssertHandler(AssertHandler handler) {
    AssertHandler previous = AssertHandlerSlot();
    AssertHandlerSlot() = handler ? handler : &DefaultAssertHandler;
    return previous;
}

inline std::string AssertText(const char* file, int line, const char* expression, int code) {
    return FormatString(
        "文件名(File): \r\n%s\r\n\r\n行数(Line): \r\n%d\r\n\r\n表达式(Expression): \r\n%s\r\n\r\n"
        "错误码(Error Code): \r\n%d",
        file, line, expression, code);
}

inline void AssertFailed(const char* file, int line, const char* expression) {
    const int code = GetLastError();
    const AssertAnswer answer = AssertHandlerSlot()(kAssertCaption, AssertText(file, line, expression, code));
    if (answer == AssertAnswer::Retry) {
        std::raise(SIGTRAP);
    } else if (answer == AssertAnswer::Abort) {
        ::_exit(3);
    }
}

}  // namespace Debug

// low <= value <= high, both ends included.
template <typename V, typename L, typename H>
inline bool RbInRange(const V& value, const L& low, const H& high) {
    return low <= value && value <= high;
}

}  // namespace RbUtility

#define RbAssert(expression)                                                                  \
    do {                                                                                      \
        if (!(expression)) ::RbUtility::Debug::AssertFailed(__FILE__, __LINE__, #expression); \
    } while (0)

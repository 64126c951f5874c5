// Share-code encoding and the parser of links handed to the client.
#include "KtClient/core/ShareCode.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace KtClient {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    const char* at = std::strchr(kAlphabet, c);
    return (c && at) ? int(at - kAlphabet) : -1;
}

// The working buffer of the parser holds 1023 characters; longer text is cut.
constexpr size_t kWorkLimit = 1023;

// A field cut by its width may end inside a UTF-8 character: drop that part.
void TrimIncompleteUtf8(char* text) {
    const size_t length = std::strlen(text);
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length - (start - 1) < need) text[start - 1] = '\0';
}

void CopyCut(char* field, size_t width, const std::string& text) {
    const size_t n = std::min(text.size(), width);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "p2p://USER:PASSWORD@UID/NAME" into its fields (widths 63, 63, 63, 127); the number of
// fields found, in that order. The user ends at the first ":"; a UID holds no "@" and no
// "/", a name no "/"; the password and the name may hold anything else, "@" included.
int SplitLogin(const std::string& decoded, char* user, char* password, char* uid, char* name) {
    static const std::string kScheme = "p2p://";
    if (decoded.compare(0, kScheme.size(), kScheme) != 0) return 0;
    const std::string body = decoded.substr(kScheme.size());
    const size_t colon = body.find(':');
    CopyCut(user, 63, body.substr(0, colon));
    if (colon == 0 || body.empty()) return 0;
    if (colon == std::string::npos) return 1;
    const std::string rest = body.substr(colon + 1);
    // The "@" before the UID: the last one, unless the name holds one; then the last "@"
    // before the name's "/".
    size_t at = rest.rfind('@');
    if (at != std::string::npos && rest.find('/', at) == std::string::npos) {
        const size_t slash = rest.rfind('/', at);
        const size_t before = slash == std::string::npos ? std::string::npos : rest.rfind('@', slash);
        if (before != std::string::npos) at = before;
    }
    if (at == std::string::npos) {
        CopyCut(password, 63, rest);
        return rest.empty() ? 1 : 2;
    }
    CopyCut(password, 63, rest.substr(0, at));
    if (at == 0) return 1;
    const std::string tail = rest.substr(at + 1);
    const size_t slash = tail.find('/');
    CopyCut(uid, 63, tail.substr(0, slash));
    if (uid[0] == '\0') return 2;
    if (slash == std::string::npos) return 3;
    const std::string label = tail.substr(slash + 1, tail.find('/', slash + 1) - (slash + 1));
    CopyCut(name, 127, label);
    return label.empty() ? 3 : 4;
}

}  // namespace

std::string Base64Encode(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == data.size()) {
        const uint32_t v = uint8_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = Base64Value(c);
        if (v < 0) continue;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string MakeShareCode(const std::string& user, const std::string& password, const std::string& uid,
                          const std::string& name) {
    return Base64Encode("p2p://" + user + ":" + password + "@" + uid + "/" + name);
}

std::string MakeP2pLink(const std::string& code) {
    return "p2p://" + code;
}

std::string MakeSharePageLink(const std::string& host, const std::string& code) {
    return "https://" + host + "/app/share?o=quelix&p=" + code;
}

std::string TrimLink(std::string link) {
    if (!link.empty() && link.back() == '/') link.pop_back();
    return link;
}

int ParseShareCode(const char* text, char* user, char* password, char* uid, char* name) {
    if (!text || !user || !password || !uid || !name) return 0;
    std::string work(text, strnlen(text, kWorkLimit));

    // A web link with a query: the first "p=" piece (any case) carries the code.
    // "http://" is taken as well as "https://" (the scheme pattern alone would
    // need a character between "http" and the colon).
    char query[kWorkLimit + 1] = {};
    if (std::sscanf(work.c_str(), "http%*[^:]://%*[^?]?%1023s", query) == 1 ||
        std::sscanf(work.c_str(), "http://%*[^?]?%1023s", query) == 1) {
        std::string found;
        bool any = false;
        const std::string q = query;
        size_t start = 0;
        while (start <= q.size()) {
            size_t end = q.find('&', start);
            if (end == std::string::npos) end = q.size();
            const std::string piece = q.substr(start, end - start);
            if (piece.size() >= 2 && std::tolower(static_cast<unsigned char>(piece[0])) == 'p' &&
                piece[1] == '=') {
                found = piece.substr(2);
                any = true;
                break;
            }
            start = end + 1;
        }
        if (!any) return 0;
        work = found;
    }
    if (work.empty()) return 0;

    char rest[kWorkLimit + 1] = {};
    if (std::sscanf(work.c_str(), "p2p://%1023s", rest) == 1) work = rest;

    // Web links may carry the code's padding and symbols percent-encoded ("%3D" for "=").
    std::string code;
    for (size_t i = 0; i < work.size(); ++i) {
        if (work[i] == '%' && i + 2 < work.size()) {
            const std::string hex = work.substr(i + 1, 2);
            const char* const decodedAs = strcasecmp(hex.c_str(), "3D") == 0   ? "="
                                          : strcasecmp(hex.c_str(), "2B") == 0 ? "+"
                                          : strcasecmp(hex.c_str(), "2F") == 0 ? "/"
                                                                               : nullptr;
            if (decodedAs) {
                code += decodedAs;
                i += 2;
                continue;
            }
        }
        code += work[i];
    }
    const std::string decoded = Base64Decode(code);
    std::memset(user, 0, 64);
    std::memset(password, 0, 64);
    std::memset(uid, 0, 64);
    std::memset(name, 0, 128);
    const int filled = SplitLogin(decoded, user, password, uid, name);
    for (char* field : {user, password, uid, name}) TrimIncompleteUtf8(field);
    return filled;
}

}  // namespace KtClient

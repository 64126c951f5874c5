// The system's read-only XML document. Load reads a whole file into memory and
// indexes its elements in one tolerant pass; a cursor then walks the element
// tree and reads element text and attribute values. Nothing is written back.
//
// Bad input never stops the pass, crashes or reads outside the text: every error
// marks the document ill-formed and the first error message is kept in the load
// result, while the index that could be built stays usable. Nesting depth costs
// heap, never stack: open elements live on an explicit stack and nothing recurses.
// Text is UTF-8 (or any 8-bit text) and kept byte for byte. One object belongs
// to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Noncopyable.h"
#include "RbAssert.h"

namespace RbUtility {

class CXmlParseSTL : private noncopyable {
public:
    // Document flag (bit 8): compare element and attribute names without regard
    // to the case of ASCII letters.
    static constexpr int kIgnoreCase = 0x100;
    // Offsets are 32-bit and messages print them with %d.
    static constexpr size_t kMaxDocSize = INT_MAX;

    CXmlParseSTL() { ResetIndex(); }
    virtual ~CXmlParseSTL() = default;

    // Reads the whole file in binary mode into text, bytes unchanged (no code-page
    // conversion; flags change nothing here). Failure: result = the C library's
    // error text without line breaks, text empty, false. Success: result =
    // "<n> bytes".
    virtual bool ReadTextFile(const std::string& path, std::string& text, std::string& result, int flags) {
        (void)flags;
        text.clear();
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return SystemFault(errno, result);
        struct stat info {};
        if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0 &&
            static_cast<uint64_t>(info.st_size) <= kMaxDocSize) {
            text.reserve(static_cast<size_t>(info.st_size));
        }
        int code = 0;
        char chunk[16384];
        for (;;) {
            const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
            if (text.size() + got > kMaxDocSize) {
                code = EFBIG;
                break;
            }
            text.append(chunk, got);
            if (got < sizeof(chunk)) {
                if (std::ferror(file)) code = errno ? errno : EIO;
                break;
            }
        }
        std::fclose(file);
        if (code != 0) {
            text.clear();
            return SystemFault(code, result);
        }
        result = FormatString("%s%d bytes", "", static_cast<int>(text.size()));
        return true;
    }

    // The document is read-only: nothing is written and the call fails.
    virtual bool WriteTextFile(const std::string& path, const std::string& text, std::string& result,
                               int flags) {
        (void)path, (void)text, (void)flags;
        return SystemFault(ENOTSUP, result);
    }

    // True when the file was read and is well formed. A file that cannot be read
    // leaves an empty document; an ill-formed one keeps its partial index.
    bool Load(const std::string& path) {
        std::string text;
        const bool read = ReadTextFile(path, text, m_strResult, m_nDocFlags);
        m_strDoc = std::move(text);
        if (!read) {
            ResetIndex();
            return false;
        }
        ParseDoc();
        return IsWellFormed();
    }

    bool SetDoc(std::string text) {
        if (text.size() > kMaxDocSize) {
            m_strDoc.clear();
            ResetIndex();
            SystemFault(EFBIG, m_strResult);
            return false;
        }
        m_strDoc = std::move(text);
        m_strResult = FormatString("%s%d bytes", "", static_cast<int>(m_strDoc.size()));
        ParseDoc();
        return IsWellFormed();
    }

    bool IsWellFormed() const {
        const uint32_t root = m_aPos[0].iElemChild;
        return root != 0 && !(m_aPos[0].nFlags & kIllFormed) && m_aPos[root].iElemNext == 0;
    }

    // A name starting with "/" is a path from the document: its "/"-separated
    // pieces (empty ones skipped) name a child of the element found for the
    // previous piece, the first match counting. Any other name is searched among
    // the siblings after the current element (from the parent's first child when
    // there is none); an empty name takes the next element. Success makes the
    // element current; failure leaves the cursor unchanged.
    bool FindElem(std::string_view name = {}) {
        if (!name.empty() && name[0] == '/') return FindPath(name);
        uint32_t i = m_cursor.iPos ? m_aPos[m_cursor.iPos].iElemNext : m_aPos[m_cursor.iPosParent].iElemChild;
        for (; i != 0; i = m_aPos[i].iElemNext) {
            if (name.empty() || TagMatches(i, name)) {
                SetCurrent(m_cursor.iPosParent, i);
                return true;
            }
        }
        return false;
    }

    // The current element becomes the parent and its saved child position (none
    // at first) becomes current.
    bool IntoElem() {
        if (m_cursor.nNodeType != kNodeElement) return false;
        const uint32_t parent = m_cursor.iPos;
        const uint32_t child = m_cursor.iPosChild;
        if (child != 0) {
            SetCurrent(parent, child);
        } else {
            m_cursor = SavedPos{};
            m_cursor.iPosParent = parent;
        }
        return true;
    }

    // The parent becomes current; the element that was current is remembered as
    // its child position, so a following IntoElem returns to it and a relative
    // FindElem inside continues after it.
    bool OutOfElem() {
        if (m_cursor.iPosParent == 0) return false;
        const uint32_t child = m_cursor.iPos;
        const uint32_t current = m_cursor.iPosParent;
        SetCurrent(m_aPos[current].iElemParent, current);
        m_cursor.iPosChild = child;
        return true;
    }

    // Decoded text of an element without child elements: text pieces decoded,
    // CDATA sections verbatim, comments and processing instructions dropped.
    // Empty for an element with children, an empty-element tag or a bad index.
    std::string GetData(uint32_t index) const {
        if (!IsElem(index)) return {};
        const ElemPos& e = m_aPos[index];
        if (e.iElemChild != 0 || (e.nFlags & kEmptyElem)) return {};
        const size_t from = e.nStart + e.nStartTagLen;
        const size_t to = e.nStart + e.nLength - e.nEndTagLen;
        const std::string_view content(m_strDoc.data(), to);  // ends where the content ends
        std::string data;
        for (size_t p = from; p < to;) {
            const size_t lt = std::min(content.find('<', p), to);
            AppendDecoded(data, content.substr(p, lt - p));
            if (lt == to) break;
            const Markup m = ScanMarkup(content, lt);
            if (m.token == Token::kCData) {
                const size_t innerEnd = m.fault ? m.end : m.end - 3;
                const size_t innerStart = std::min(lt + 9, innerEnd);
                data.append(content.substr(innerStart, innerEnd - innerStart));
            } else if (m.token == Token::kText) {
                data += '<';
            }
            p = m.end;
        }
        return data;
    }
    std::string GetData() const { return GetData(m_cursor.iPos); }

    // Decoded value of the first attribute of that name in the element's start
    // tag (double-quoted, single-quoted or unquoted); empty when there is none.
    std::string GetAttrib(uint32_t index, std::string_view name) const {
        if (!IsElem(index) || name.empty()) return {};
        const ElemPos& e = m_aPos[index];
        const size_t end = e.nStart + e.nStartTagLen - ((e.nFlags & kEmptyElem) ? 2 : 1);
        const std::string_view tag(m_strDoc.data(), end);  // up to the closing ">" or "/>"
        for (size_t p = e.nStart + 1 + TagName(index).size();;) {
            p = SkipBlanks(tag, p);
            if (p >= end) return {};
            const size_t nameAt = p;
            while (p < end && !IsBlank(tag[p]) && tag[p] != '=' && tag[p] != '"' && tag[p] != '\'') ++p;
            const std::string_view attrib = tag.substr(nameAt, p - nameAt);
            size_t q = SkipBlanks(tag, p);
            if (q < end && tag[q] == '=') {
                q = SkipBlanks(tag, q + 1);
            } else if (!attrib.empty()) {
                continue;  // an attribute without value
            }
            std::string_view value;
            if (q < end && (tag[q] == '"' || tag[q] == '\'')) {
                const size_t close = std::min(tag.find(tag[q], q + 1), end);
                value = tag.substr(q + 1, close - q - 1);
                p = close + 1;
            } else {
                for (p = q; p < end && !IsBlank(tag[p]);) ++p;
                value = tag.substr(q, p - q);
            }
            if (!attrib.empty() && NamesEqual(attrib, name)) {
                std::string decoded;
                AppendDecoded(decoded, value);
                return decoded;
            }
        }
    }
    std::string GetAttrib(std::string_view name) const { return GetAttrib(m_cursor.iPos, name); }

    std::string GetTagName(uint32_t index) const {
        return IsElem(index) ? std::string(TagName(index)) : std::string();
    }
    std::string GetTagName() const { return GetTagName(m_cursor.iPos); }

    // Index of the current element; 0 when there is none.
    uint32_t GetElemIndex() const { return m_cursor.iPos; }

    // Named cursors; a new document forgets them.
    void SavePos(const std::string& name = {}) { m_mapSavedPos[name] = m_cursor; }
    bool RestorePos(const std::string& name = {}) {
        const auto it = m_mapSavedPos.find(name);
        if (it == m_mapSavedPos.end()) return false;
        m_cursor = it->second;
        return true;
    }

    const std::string& GetResult() const { return m_strResult; }
    const std::string& GetDoc() const { return m_strDoc; }
    int GetDocFlags() const { return m_nDocFlags; }
    void SetDocFlags(int flags) { m_nDocFlags = flags; }

private:
    enum : uint32_t { kIllFormed = 1, kEmptyElem = 2 };
    enum : int { kNodeNone = 0, kNodeElement = 1 };

    // One element. Lengths in bytes; indices into the record array, 0 = none
    // (record 0 is the document node, whose flags carry the ill-formed mark).
    struct ElemPos {
        uint32_t nStart;   // offset of the "<" of the start tag
        uint32_t nLength;  // start tag through end tag
        uint32_t nStartTagLen;
        uint32_t nEndTagLen;  // 0 for an empty-element tag or a missing end tag
        uint32_t nFlags;
        uint32_t iElemParent;
        uint32_t iElemChild;  // first child
        uint32_t iElemNext;
        uint32_t iElemPrev;
    };

    // Element records in pages of kPageSize: growing adds a page and never
    // moves a record, so references stay valid while the parser appends.
    class PosArray {
    public:
        static constexpr uint32_t kPageSize = 65536;

        // Forgets every record and keeps room for at least capacity of them.
        void Reset(size_t capacity) {
            m_nSize = 0;
            const size_t pages = capacity / kPageSize + 1;
            if (m_pages.size() > pages) m_pages.resize(pages);
            while (m_pages.size() < pages) m_pages.emplace_back(new ElemPos[kPageSize]);
        }
        uint32_t Add(const ElemPos& record) {
            if (m_nSize == m_pages.size() * kPageSize) m_pages.emplace_back(new ElemPos[kPageSize]);
            (*this)[m_nSize] = record;
            return m_nSize++;
        }
        ElemPos& operator[](uint32_t i) { return m_pages[i / kPageSize][i % kPageSize]; }
        const ElemPos& operator[](uint32_t i) const { return m_pages[i / kPageSize][i % kPageSize]; }
        uint32_t Size() const { return m_nSize; }

    private:
        std::vector<std::unique_ptr<ElemPos[]>> m_pages;
        uint32_t m_nSize = 0;
    };

    // The cursor, also the form in which cursors are saved. The node fields
    // describe the current node: an element, or nothing.
    struct SavedPos {
        uint32_t iPosParent = 0;
        uint32_t iPos = 0;
        uint32_t iPosChild = 0;
        int nNodeType = kNodeNone;
        uint32_t nNodeOffset = 0;
        uint32_t nNodeLength = 0;
    };
    using SavedPosMap = std::map<std::string, SavedPos>;

    // An element still open during the pass; the document node is at the bottom.
    struct NodePos {
        uint32_t iPos;
        uint32_t iLastChild;
        std::string_view name;
    };
    using NodeStack = std::vector<NodePos>;

    enum class Token { kText, kStartTag, kEndTag, kInstruction, kComment, kCData, kDeclaration };

    // One construct starting at a "<". A fault is either "Incorrect %s"
    // (the "<" is text, end = just after it) or "%s ... unterminated"
    // (end = end of the text); what names the construct for the message.
    struct Markup {
        Token token;
        size_t end;  // one past the construct
        const char* fault = nullptr;
        const char* what = nullptr;
    };
    static constexpr const char* kIncorrect = "Incorrect %s at offset %d";
    static constexpr const char* kUnterminated = "%s at offset %d unterminated";

    static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
    static size_t SkipBlanks(std::string_view text, size_t p) {
        while (p < text.size() && IsBlank(text[p])) ++p;
        return p;
    }
    static size_t NameLength(std::string_view text, size_t p) {
        const size_t from = p;
        while (p < text.size() && !IsBlank(text[p]) && text[p] != '/' && text[p] != '>') ++p;
        return p - from;
    }

    // Classifies the construct at text[s] == '<', never looking past the view.
    static Markup ScanMarkup(std::string_view text, size_t s) {
        const size_t n = text.size();
        const auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0u; };
        const auto closedBy = [&](Token token, size_t from, std::string_view close, const char* what) {
            const size_t pos = text.find(close, std::min(from, n));
            if (pos == std::string_view::npos) return Markup{token, n, kUnterminated, what};
            return Markup{token, pos + close.size()};
        };
        const auto incorrect = [&](const char* what) {
            return Markup{Token::kText, s + 1, kIncorrect, what};
        };
        const unsigned c = at(s + 1);
        if (c == '?') return closedBy(Token::kInstruction, s + 2, "?>", "Processing instruction");
        if (c == '/') return closedBy(Token::kEndTag, s + 2, ">", "Element end tag");
        if (c == '!') {
            const unsigned c2 = at(s + 2);
            if (c2 == '-') {
                if (at(s + 3) != '-') return incorrect("comment tag");
                return closedBy(Token::kComment, s + 4, "-->", "Comment");
            }
            if (c2 == '[') {
                if (at(s + 3) != 'C') return incorrect("tag");
                return closedBy(Token::kCData, s + 3, "]]>", "CDATA Section");
            }
            if (c2 != 'D' && c2 != 'E' && c2 != 'A' && c2 != 'N') return incorrect("! tag");
            // A declaration ends at ">", past an internal subset in square brackets.
            bool subset = false;
            for (size_t q = s + 2; q < n; ++q) {
                if (subset) {
                    subset = text[q] != ']';
                } else if (text[q] == '[') {
                    subset = true;
                } else if (text[q] == '>') {
                    return Markup{Token::kDeclaration, q + 1};
                }
            }
            return Markup{Token::kDeclaration, n, kUnterminated, "Doctype"};
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' || c == '_' || c > 'z') {
            // The tag ends at the first ">" outside a quoted attribute value.
            for (size_t q = s + 1; q < n; ++q) {
                if (text[q] == '>') return Markup{Token::kStartTag, q + 1};
                if (text[q] == '"' || text[q] == '\'') {
                    q = text.find(text[q], q + 1);
                    if (q == std::string_view::npos) break;
                }
            }
            return Markup{Token::kStartTag, n, kUnterminated, "Element tag"};
        }
        return incorrect("tag name character");
    }

    void ResetIndex() {
        m_aPos.Reset(m_strDoc.size() / 64 + 8);
        m_aPos.Add(ElemPos{0, static_cast<uint32_t>(m_strDoc.size()), 0, 0, 0, 0, 0, 0, 0});
        m_cursor = SavedPos{};
        m_mapSavedPos.clear();
    }

    // Marks the element and the document ill-formed; true for the document's
    // first error, whose message the caller then formats.
    bool Fault(uint32_t index) {
        m_aPos[index].nFlags |= kIllFormed;
        m_aPos[0].nFlags |= kIllFormed;
        return m_strError.empty();
    }

    // Open elements counted by name, so that an end tag without a start tag is
    // found without walking the stack: the pass stays linear for any input.
    struct NameHash {
        bool fold;
        size_t operator()(std::string_view s) const {
            uint64_t h = 14695981039346656037ull;
            for (char c : s) h = (h ^ static_cast<unsigned char>(fold ? Fold(c) : c)) * 1099511628211ull;
            return static_cast<size_t>(h);
        }
    };
    struct NameEqual {
        bool fold;
        bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b, fold); }
    };
    using OpenNames = std::unordered_map<std::string_view, uint32_t, NameHash, NameEqual>;

    void ParseDoc() {
        ResetIndex();
        m_strError.clear();
        const std::string_view doc = m_strDoc;
        if (doc.empty()) {
            if (Fault(0)) m_strError = "Empty document";
        } else {
            const bool fold = (m_nDocFlags & kIgnoreCase) != 0;
            NodeStack stack{NodePos{0, 0, {}}};
            OpenNames open(16, NameHash{fold}, NameEqual{fold});
            for (size_t p = 0; (p = doc.find('<', p)) != std::string_view::npos;) {
                const size_t s = p;
                const Markup m = ScanMarkup(doc, s);
                p = m.end;
                if (m.fault) {
                    if (Fault(stack.back().iPos)) {
                        m_strError = FormatString(m.fault, m.what, static_cast<int>(s));
                    }
                } else if (m.token == Token::kStartTag) {
                    StartTag(stack, open, s, m.end);
                } else if (m.token == Token::kEndTag) {
                    EndTag(stack, open, s, m.end);
                }
            }
            while (stack.size() > 1) {
                const NodePos& top = stack.back();
                if (Fault(top.iPos)) {
                    m_strError =
                        FormatString("Element '%s' at offset %d not ended", std::string(top.name).c_str(),
                                     static_cast<int>(m_aPos[top.iPos].nStart));
                }
                CloseElem(stack, open, doc.size(), 0);
            }
            const uint32_t root = m_aPos[0].iElemChild;
            if (root == 0) {
                if (Fault(0)) m_strError = "No root element";
            } else if (m_aPos[root].iElemNext != 0) {
                if (Fault(0)) m_strError = "Root element has sibling";
            }
        }
        if (!m_strError.empty()) m_strResult += ", " + m_strError;
    }

    // A start tag at [s, end) becomes the last child of the innermost open
    // element, and is opened itself unless it is an empty-element tag.
    void StartTag(NodeStack& stack, OpenNames& open, size_t s, size_t end) {
        const bool empty = m_strDoc[end - 2] == '/';
        NodePos& parent = stack.back();
        const uint32_t length = static_cast<uint32_t>(end - s);
        const uint32_t i = m_aPos.Add(ElemPos{static_cast<uint32_t>(s), length, length, 0,
                                              empty ? kEmptyElem : 0u, parent.iPos, 0, 0, parent.iLastChild});
        if (parent.iLastChild != 0) {
            m_aPos[parent.iLastChild].iElemNext = i;
        } else {
            m_aPos[parent.iPos].iElemChild = i;
        }
        parent.iLastChild = i;
        if (!empty) {
            const std::string_view name = TagName(i);
            stack.push_back(NodePos{i, 0, name});
            ++open[name];
        }
    }

    // An end tag at [s, end) closes the innermost open element of its name and,
    // without end tags, every element opened inside that one.
    void EndTag(NodeStack& stack, OpenNames& open, size_t s, size_t end) {
        const std::string_view tag(m_strDoc.data(), end);
        const std::string_view name = tag.substr(s + 2, NameLength(tag, s + 2));
        if (open.find(name) == open.end()) {
            if (Fault(stack.back().iPos)) {
                m_strError = FormatString("No start tag for end tag '%s' at offset %d",
                                          std::string(name).c_str(), static_cast<int>(s));
            }
            return;
        }
        if (!NamesEqual(stack.back().name, name) && Fault(stack.back().iPos)) {
            m_strError = FormatString("End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                                      std::string(name).c_str(), static_cast<int>(s),
                                      std::string(stack.back().name).c_str(),
                                      static_cast<int>(m_aPos[stack.back().iPos].nStart));
        }
        while (!NamesEqual(stack.back().name, name)) {
            Fault(stack.back().iPos);
            CloseElem(stack, open, s, 0);
        }
        CloseElem(stack, open, end, end - s);
    }

    // Closes the innermost open element; end is one past its end tag.
    void CloseElem(NodeStack& stack, OpenNames& open, size_t end, size_t endTagLen) {
        const NodePos top = stack.back();
        stack.pop_back();
        if (--open.find(top.name)->second == 0) open.erase(top.name);
        ElemPos& e = m_aPos[top.iPos];
        e.nLength = static_cast<uint32_t>(end - e.nStart);
        e.nEndTagLen = static_cast<uint32_t>(endTagLen);
    }

    bool FindPath(std::string_view path) {
        uint32_t found = 0;
        for (size_t p = 0; p < path.size();) {
            const size_t slash = std::min(path.find('/', p), path.size());
            const std::string_view piece = path.substr(p, slash - p);
            p = slash + 1;
            if (piece.empty()) continue;
            uint32_t i = m_aPos[found].iElemChild;
            while (i != 0 && !TagMatches(i, piece)) i = m_aPos[i].iElemNext;
            if (i == 0) return false;
            found = i;
        }
        if (found == 0) return false;
        SetCurrent(m_aPos[found].iElemParent, found);
        return true;
    }

    void SetCurrent(uint32_t parent, uint32_t current) {
        const ElemPos& e = m_aPos[current];
        m_cursor = SavedPos{parent, current, 0, kNodeElement, e.nStart, e.nLength};
    }

    bool IsElem(uint32_t index) const { return index != 0 && index < m_aPos.Size(); }

    std::string_view TagName(uint32_t index) const {
        const ElemPos& e = m_aPos[index];
        const std::string_view tag(m_strDoc.data(), e.nStart + e.nStartTagLen);
        return tag.substr(e.nStart + 1, NameLength(tag, e.nStart + 1));
    }

    // The tag name must equal the given name over its whole length, and the
    // given name must end there or go on with one of " =/[]".
    bool TagMatches(uint32_t index, std::string_view given) const {
        const std::string_view tag = TagName(index);
        if (given.size() < tag.size() || !NamesEqual(tag, given.substr(0, tag.size()))) return false;
        return given.size() == tag.size() ||
               std::string_view(" =/[]").find(given[tag.size()]) != std::string_view::npos;
    }

    bool NamesEqual(std::string_view a, std::string_view b) const {
        return SameName(a, b, (m_nDocFlags & kIgnoreCase) != 0);
    }
    static bool SameName(std::string_view a, std::string_view b, bool fold) {
        if (a.size() != b.size()) return false;
        if (!fold) return a == b;
        for (size_t i = 0; i < a.size(); ++i) {
            if (Fold(a[i]) != Fold(b[i])) return false;
        }
        return true;
    }

    // Entities: the five named ones, and "&#" with decimal digits or "x" and hex
    // digits closed by ";" among the next 7 characters, written as 1 to 3 bytes
    // of UTF-8. Any other ampersand, and codes above 0xFFFF, stay as written.
    static void AppendDecoded(std::string& out, std::string_view text) {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
        for (size_t p = 0; p < text.size();) {
            const size_t amp = std::min(text.find('&', p), text.size());
            out.append(text.substr(p, amp - p));
            if (amp == text.size()) break;
            const std::string_view ref = text.substr(amp);
            size_t used = 0;
            for (const auto& [name, c] : kNamed) {
                if (ref.substr(0, name.size()) == name) {
                    out += c;
                    used = name.size();
                    break;
                }
            }
            if (used == 0) used = AppendCharRef(out, ref);
            if (used == 0) {
                out += '&';
                used = 1;
            }
            p = amp + used;
        }
    }
    // ref starts with "&"; returns the bytes used, 0 when it is no character reference.
    static size_t AppendCharRef(std::string& out, std::string_view ref) {
        if (ref.size() < 4 || ref[1] != '#') return 0;
        const size_t semi = ref.substr(2, 7).find(';');
        if (semi == std::string_view::npos) return 0;
        std::string_view digits = ref.substr(2, semi);
        uint32_t base = 10;
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return 0;
        uint32_t code = 0;
        for (char c : digits) {
            uint32_t d = 16;
            if (c >= '0' && c <= '9') d = c - '0';
            if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d >= base) return 0;
            code = code * base + d;
        }
        if (code > 0xFFFF) return 0;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return 2 + semi + 1;
    }

    static bool SystemFault(int code, std::string& result) {
        result = std::strerror(code);
        std::erase_if(result, [](char c) { return c == '\r' || c == '\n'; });
        return false;
    }

    std::string m_strDoc;
    std::string m_strResult;
    std::string m_strError;  // first error of the last pass
    int m_nDocFlags = 0;
    PosArray m_aPos;
    SavedPos m_cursor;
    SavedPosMap m_mapSavedPos;
};

// Steps into the current element for the lifetime of the guard and back out at
// its end, when the step in succeeded.
class XmlScopedStep : private noncopyable {
public:
    explicit XmlScopedStep(CXmlParseSTL& doc) : m_doc(doc), m_bEntered(doc.IntoElem()) {}
    ~XmlScopedStep() {
        if (m_bEntered) m_doc.OutOfElem();
    }
    bool Entered() const { return m_bEntered; }
    explicit operator bool() const { return m_bEntered; }

private:
    CXmlParseSTL& m_doc;
    const bool m_bEntered;
};

}  // namespace RbUtility

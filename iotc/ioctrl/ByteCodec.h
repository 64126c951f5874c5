// Little-endian field access for fixed payload layouts. A reader never reads
// past the bytes it was given: anything beyond reads as zero, the way a short
// reply is read as zero-padded. A writer fills a zero-initialised buffer of
// the layout's exact length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ioctrl {

class ByteReader {
public:
    ByteReader(const void* data, size_t size)
        : m_data(static_cast<const uint8_t*>(data)), m_size(data ? size : 0) {}
    size_t Size() const { return m_size; }
    uint8_t U8(size_t at) const { return at < m_size ? m_data[at] : 0; }
    uint16_t U16(size_t at) const { return uint16_t(U8(at) | (U8(at + 1) << 8)); }
    uint32_t U32(size_t at) const { return uint32_t(U16(at)) | (uint32_t(U16(at + 2)) << 16); }
    uint64_t U64(size_t at) const { return uint64_t(U32(at)) | (uint64_t(U32(at + 4)) << 32); }
    int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }
    double F64(size_t at) const {
        const uint64_t bits = U64(at);
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    }
    // The NUL-terminated text of a field of n bytes (at most n bytes, within the data).
    std::string Str(size_t at, size_t n) const {
        if (at >= m_size) return std::string();
        const size_t avail = std::min(n, m_size - at);
        const void* end = std::memchr(m_data + at, 0, avail);
        const size_t len = end ? size_t(static_cast<const uint8_t*>(end) - (m_data + at)) : avail;
        return std::string(reinterpret_cast<const char*>(m_data + at), len);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

class ByteWriter {
public:
    explicit ByteWriter(size_t size) : m_bytes(size, 0) {}
    ByteWriter& U8(size_t at, uint8_t v) {
        if (at < m_bytes.size()) m_bytes[at] = v;
        return *this;
    }
    ByteWriter& U16(size_t at, uint16_t v) { return U8(at, uint8_t(v)).U8(at + 1, uint8_t(v >> 8)); }
    ByteWriter& U32(size_t at, uint32_t v) { return U16(at, uint16_t(v)).U16(at + 2, uint16_t(v >> 16)); }
    ByteWriter& U64(size_t at, uint64_t v) { return U32(at, uint32_t(v)).U32(at + 4, uint32_t(v >> 32)); }
    ByteWriter& I32(size_t at, int32_t v) { return U32(at, static_cast<uint32_t>(v)); }
    ByteWriter& F64(size_t at, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        return U64(at, bits);
    }
    // A string field of n bytes: at most n - 1 bytes of text, cut on a UTF-8 character boundary.
    ByteWriter& Str(size_t at, size_t n, const std::string& text) {
        if (n == 0) return *this;
        size_t len = std::min(text.size(), n - 1);
        while (len > 0 && len < text.size() && (static_cast<uint8_t>(text[len]) & 0xC0) == 0x80) --len;
        for (size_t i = 0; i < n; ++i) U8(at + i, i < len ? uint8_t(text[i]) : 0);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace ioctrl

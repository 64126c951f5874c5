// CMemoryPool: a FIFO allocator inside one preallocated buffer, for the media
// blocks of a decode queue. Blocks are taken at a write position that only moves
// forward (wrapping to the buffer start when the end is reached) and are given
// back strictly oldest first, so the live blocks always form one run that may
// wrap once. Each block is preceded by a 12-byte header of three 32-bit offsets
// (data, size, next), the same size on every machine. No lock: the owner
// serialises Alloc and Free.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "RbAssert.h"

namespace RbUtility {

class IMemoryBlock {
public:
    virtual ~IMemoryBlock() = default;
    virtual void* Alloc(uint32_t size) = 0;
    virtual void Free(void* data) = 0;
    virtual bool Dump(const char* path) = 0;
    virtual bool Contains(const void* data) = 0;
    virtual bool IsEmpty() = 0;
    virtual uint32_t GetCount() = 0;
};

template <int Tag = 1>
class CMemoryPool : public IMemoryBlock {
public:
    static constexpr uint32_t kHeaderSize = 12;

    explicit CMemoryPool(uint32_t bufferSize) : m_uiBufferSize(bufferSize) {
        // The pool is the backbone of a decode object; it waits for memory rather than fail.
        while (!(m_pBuffer = static_cast<uint8_t*>(std::malloc(bufferSize ? bufferSize : 1)))) {
            std::this_thread::yield();
        }
        Reset();
    }
    ~CMemoryPool() override { std::free(m_pBuffer); }
    CMemoryPool(const CMemoryPool&) = delete;
    CMemoryPool& operator=(const CMemoryPool&) = delete;

    void Reset() {
        m_uiWritePos = 0;
        m_uiHead = kNone;
        m_uiTail = kNone;
        m_uiObjectCount = 0;
    }

    void* Alloc(uint32_t size) override {
        const uint64_t need = uint64_t(size) + kHeaderSize;
        const bool empty = m_uiHead == kNone;
        const bool wraps = !empty && m_uiTail < m_uiHead;
        uint64_t at = m_uiWritePos;
        if ((!wraps && at + need <= m_uiBufferSize) || (wraps && m_uiHead >= at + need)) {
            // room at the write position
        } else if ((empty && need <= m_uiBufferSize) || (!empty && !wraps && m_uiHead >= need)) {
            at = 0;
        } else {
            return nullptr;
        }
        const uint32_t pos = static_cast<uint32_t>(at);
        WriteHeader(pos, Header{pos + kHeaderSize, size, kNone});
        m_uiWritePos = static_cast<uint32_t>(at + need);
        if (empty) {
            m_uiHead = pos;
        } else {
            Header tail = ReadHeader(m_uiTail);
            tail.next = pos;
            WriteHeader(m_uiTail, tail);
        }
        m_uiTail = pos;
        ++m_uiObjectCount;
        return m_pBuffer + pos + kHeaderSize;
    }

    // Only the oldest block can be freed; any other pointer changes nothing.
    void Free(void* data) override {
        if (m_uiHead == kNone || data != m_pBuffer + m_uiHead + kHeaderSize) return;
        m_uiHead = ReadHeader(m_uiHead).next;
        RbAssert(m_uiObjectCount > 0);
        --m_uiObjectCount;
        if (m_uiHead == kNone) {
            m_uiTail = kNone;
            RbAssert(m_uiObjectCount == 0);
        }
    }

    // Writes the whole buffer, live or not, to a new file.
    bool Dump(const char* path) override {
        FILE* file = path ? std::fopen(path, "wb") : nullptr;
        if (!file) return false;
        size_t ignored = std::fwrite(m_pBuffer, 1, m_uiBufferSize, file);
        (void)ignored;
        std::fclose(file);
        return true;
    }

    bool Contains(const void* data) override {
        for (uint32_t pos = m_uiHead; pos != kNone; pos = ReadHeader(pos).next) {
            if (data == m_pBuffer + pos + kHeaderSize) return true;
        }
        return false;
    }
    bool IsEmpty() override { return m_uiHead == kNone; }
    uint32_t GetCount() override { return m_uiObjectCount; }

    uint32_t BufferSize() const { return m_uiBufferSize; }
    const uint8_t* Buffer() const { return m_pBuffer; }
    // Offset of the next block's header, for tests and diagnostics.
    uint32_t WriteOffset() const { return m_uiWritePos; }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    struct Header {
        uint32_t data;
        uint32_t size;
        uint32_t next;
    };
    static_assert(sizeof(Header) == kHeaderSize);

    // GCC's bounds analysis cannot follow the placement rules through inlining and
    // warns of header writes past a small constant buffer; every pos here has a
    // whole header before the buffer end.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    Header ReadHeader(uint32_t pos) const {
        Header h;
        std::memcpy(&h, m_pBuffer + pos, sizeof(h));
        return h;
    }
    void WriteHeader(uint32_t pos, const Header& h) {
        std::memcpy(m_pBuffer + pos, &h, sizeof(h));
    }
#pragma GCC diagnostic pop

    uint32_t m_uiWritePos = 0;
    uint32_t m_uiHead = kNone;
    uint32_t m_uiTail = kNone;
    uint32_t m_uiBufferSize;
    uint8_t* m_pBuffer = nullptr;
    uint32_t m_uiObjectCount = 0;
};

}  // namespace RbUtility

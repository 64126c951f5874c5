// CBlockQueue: the FIFO of one decode object -- blocks copied once into a
// fixed CMemoryPool and taken out oldest first. The pool gives back only the
// oldest block and has no look-up of it, so the queue keeps the oldest block's
// address itself and finds the next one through the pool's 12-byte block
// header (data, size, next: offsets into the pool buffer). No lock: the decode
// object's queue lock guards every call.
#pragma once

#include <cstdint>

#include "RbUtility/MemoryPool.h"

class CBlockQueue {
public:
    static constexpr uint32_t kCapacity = 3145728;  // 3 MiB

    explicit CBlockQueue(uint32_t capacity = kCapacity) : m_pool(capacity) {}

    // Copies the block in; false when the pool has no room for it.
    bool Push(const void* data, uint32_t size);
    // The oldest block, which stays queued; false when empty.
    bool Front(const uint8_t** data, uint32_t* size) const;
    // Removes the oldest block when it is still `block` (a reset may have come between).
    void Pop(const uint8_t* block);
    void Reset();
    bool IsEmpty() { return m_pool.IsEmpty(); }
    int Count() { return int(m_pool.GetCount()); }

private:
    struct Header {
        uint32_t data;
        uint32_t size;
        uint32_t next;
    };
    Header HeaderOf(const uint8_t* data) const;

    RbUtility::CMemoryPool<> m_pool;
    uint8_t* m_pHead = nullptr;
};

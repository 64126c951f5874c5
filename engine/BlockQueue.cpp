// The block FIFO of a decode object (see BlockQueue.h).
#include "BlockQueue.h"

#include <cstring>

namespace {
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
}

// The pool's header sits kHeaderSize bytes before the block data; memcpy reads it without
// alignment assumptions.
CBlockQueue::Header CBlockQueue::HeaderOf(const uint8_t* data) const {
    Header h;
    std::memcpy(&h, data - RbUtility::CMemoryPool<>::kHeaderSize, sizeof(h));
    return h;
}

// The head is set only when the pool was empty before; later blocks are reached through the
// header's next offsets. A zero-size block still takes a pool entry.
bool CBlockQueue::Push(const void* data, uint32_t size) {
    const bool wasEmpty = m_pool.IsEmpty();
    void* block = m_pool.Alloc(size);
    if (!block) return false;
    if (size) std::memcpy(block, data, size);
    if (wasEmpty) m_pHead = static_cast<uint8_t*>(block);
    return true;
}

bool CBlockQueue::Front(const uint8_t** data, uint32_t* size) const {
    if (!m_pHead) return false;
    *data = m_pHead;
    *size = HeaderOf(m_pHead).size;
    return true;
}

// A stale block pointer is ignored. The next offset points at a header, so the data follows
// kHeaderSize bytes later; kNoBlock or an empty pool leaves no head.
void CBlockQueue::Pop(const uint8_t* block) {
    if (!m_pHead || block != m_pHead) return;
    const uint32_t next = HeaderOf(m_pHead).next;
    m_pool.Free(m_pHead);
    m_pHead = next == kNoBlock || m_pool.IsEmpty()
                  ? nullptr
                  : const_cast<uint8_t*>(m_pool.Buffer()) + next + RbUtility::CMemoryPool<>::kHeaderSize;
}

void CBlockQueue::Reset() {
    m_pool.Reset();
    m_pHead = nullptr;
}

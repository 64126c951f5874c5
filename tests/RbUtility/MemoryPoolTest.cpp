// The FIFO pool: placement, wrap, oldest-first release.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <random>

#include "RbUtility/MemoryPool.h"
#include "common/TestDir.h"

using RbUtility::CMemoryPool;
constexpr uint32_t H = CMemoryPool<>::kHeaderSize;

namespace {
uint32_t Offset(const CMemoryPool<>& pool, void* data) {
    return static_cast<uint32_t>(static_cast<uint8_t*>(data) - pool.Buffer());
}
}  // namespace

TEST(MemoryPool, BlockThatExactlyReachesTheEndFits) {
    CMemoryPool<> pool(100);
    void* a = pool.Alloc(100 - H);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Offset(pool, a), H);
    EXPECT_EQ(pool.Alloc(0), nullptr);
    EXPECT_EQ(pool.GetCount(), 1u);

    CMemoryPool<> small(100);
    EXPECT_EQ(small.Alloc(100 - H + 1), nullptr) << "larger than the whole buffer";
    EXPECT_EQ(small.Alloc(0xFFFFFFFFu), nullptr);
    EXPECT_TRUE(small.IsEmpty());
}

TEST(MemoryPool, OnlyTheOldestBlockCanBeFreed) {
    CMemoryPool<> pool(1000);
    void* a = pool.Alloc(10);
    void* b = pool.Alloc(20);
    void* c = pool.Alloc(30);
    pool.Free(b);
    pool.Free(c);
    int local;
    pool.Free(&local);
    EXPECT_EQ(pool.GetCount(), 3u);
    EXPECT_TRUE(pool.Contains(b));
    EXPECT_FALSE(pool.Contains(static_cast<uint8_t*>(b) + 1));
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.GetCount(), 1u);
    EXPECT_FALSE(pool.Contains(a));
    EXPECT_TRUE(pool.Contains(c));
}

TEST(MemoryPool, EmptiedPoolContinuesAtTheWritePositionOrRestartsAtTheStart) {
    CMemoryPool<> pool(100);
    void* a = pool.Alloc(20);  // 0..32
    pool.Free(a);
    EXPECT_TRUE(pool.IsEmpty());
    void* b = pool.Alloc(20);
    EXPECT_EQ(Offset(pool, b), 32 + H) << "continues at the old write position";
    pool.Free(b);
    void* c = pool.Alloc(50);  // 64 + 62 passes the end: restart at the start
    EXPECT_EQ(Offset(pool, c), H);
}

TEST(MemoryPool, WrapsIntoTheGapBeforeTheOldestBlock) {
    CMemoryPool<> pool(100);
    void* a = pool.Alloc(20);  // [0, 32)
    void* b = pool.Alloc(20);  // [32, 64)
    void* c = pool.Alloc(20);  // [64, 96)
    EXPECT_EQ(pool.Alloc(8), nullptr) << "4 bytes left at the end, head at 0";
    pool.Free(a);
    void* d = pool.Alloc(20);  // wraps to [0, 32): head (32) >= 0 + 32
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Offset(pool, d), H);
    EXPECT_EQ(pool.Alloc(0), nullptr) << "wrapped: the gap before the head is 0 bytes";
    pool.Free(b);
    void* e = pool.Alloc(20);  // wrapped, head at 64, write at 32: fits [32, 64)
    EXPECT_EQ(Offset(pool, e), 32 + H);
    pool.Free(c);
    pool.Free(d);
    pool.Free(e);
    EXPECT_TRUE(pool.IsEmpty());
    EXPECT_EQ(pool.GetCount(), 0u);
}

TEST(MemoryPool, RandomFifoWorkloadNeverOverlapsOrCorrupts) {
    CMemoryPool<> pool(4096);
    std::mt19937 rng(7);
    struct Live {
        uint8_t* data;
        uint32_t size;
        uint8_t fill;
    };
    std::deque<Live> live;
    uint8_t fill = 0;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 3 != 0) {
            const uint32_t size = rng() % 700;
            auto* data = static_cast<uint8_t*>(pool.Alloc(size));
            if (data) {
                ASSERT_GE(data, pool.Buffer() + H);
                ASSERT_LE(data + size, pool.Buffer() + pool.BufferSize());
                std::memset(data, ++fill, size);
                live.push_back({data, size, fill});
            } else {
                ASSERT_FALSE(live.empty()) << "an empty pool takes any block that fits the buffer";
            }
        } else if (!live.empty()) {
            const Live& oldest = live.front();
            for (uint32_t i = 0; i < oldest.size; ++i) ASSERT_EQ(oldest.data[i], oldest.fill);
            pool.Free(oldest.data);
            live.pop_front();
        }
        ASSERT_EQ(pool.GetCount(), live.size());
    }
}

TEST(MemoryPool, DumpWritesTheWholeBuffer) {
    TestDir dir;
    CMemoryPool<> pool(256);
    pool.Alloc(10);
    const std::string path = dir.Path() + "/pool.bin";
    ASSERT_TRUE(pool.Dump(path.c_str()));
    EXPECT_EQ(std::filesystem::file_size(path), 256u);
    EXPECT_FALSE(pool.Dump((dir.Path() + "/absent/x").c_str()));
}

// CMemoryPool against malloc/free on the decode queue's pattern: frames of
// mixed sizes queued in arrival order and released oldest first, with the queue
// depth swinging as a player falls behind and catches up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "RbUtility/MemoryPool.h"

namespace {

std::vector<uint32_t> FrameSizes(size_t count) {
    std::mt19937 rng(42);
    std::vector<uint32_t> sizes(count);
    for (size_t i = 0; i < count; ++i) {
        // one key frame of 40-80 KB every 50 frames, P frames of 1-12 KB, audio of 320 bytes
        if (i % 50 == 0)
            sizes[i] = 40000 + rng() % 40000;
        else if (i % 3 == 0)
            sizes[i] = 320;
        else
            sizes[i] = 1000 + rng() % 11000;
    }
    return sizes;
}

// Queue depth target per step: rises to 48 blocks, drains to 2, repeatedly.
size_t Depth(size_t step) {
    const size_t phase = step % 200;
    return phase < 100 ? 2 + phase * 46 / 100 : 48 - (phase - 100) * 46 / 100;
}

template <typename AllocF, typename FreeF>
double Run(const std::vector<uint32_t>& sizes, int rounds, AllocF alloc, FreeF release) {
    std::deque<void*> queue;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            while (queue.size() > Depth(i)) {
                release(queue.front());
                queue.pop_front();
            }
            void* p = alloc(sizes[i]);
            if (!p) {  // full: the player would drop; free the oldest and go on
                if (!queue.empty()) {
                    release(queue.front());
                    queue.pop_front();
                }
                continue;
            }
            static_cast<uint8_t*>(p)[0] = uint8_t(i);
            queue.push_back(p);
        }
        while (!queue.empty()) {
            release(queue.front());
            queue.pop_front();
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto sizes = FrameSizes(10000);
    RbUtility::CMemoryPool<> pool(3 * 1024 * 1024);

    const double poolSeconds = Run(
        sizes, rounds, [&](uint32_t s) { return pool.Alloc(s); }, [&](void* p) { pool.Free(p); });
    const double mallocSeconds = Run(
        sizes, rounds, [](uint32_t s) { return std::malloc(s); }, [](void* p) { std::free(p); });

    const double ops = double(sizes.size()) * rounds;
    std::printf("memory_pool: %.1f ns/op  malloc: %.1f ns/op  ratio(pool/malloc)=%.3f\n",
                poolSeconds / ops * 1e9, mallocSeconds / ops * 1e9, poolSeconds / mallocSeconds);
    return 0;
}

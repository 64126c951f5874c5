// A decoder library made only for the registry tests. TEST_MAX_COUNT sets what
// its factory's GetMaxCount answers; TEST_NO_EXPORT leaves out CreateVideoFactory.
// Calls are counted in a file named by the environment, so a test can see
// them across dlopen/dlclose.
#include <cstdio>
#include <cstdlib>

#include "BasePlaySDK.h"

namespace {

void Count(const char* what) {
    if (const char* path = std::getenv("TEST_DECODER_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s %s\n", TEST_NAME, what);
            std::fclose(f);
        }
    }
}

class TestFactory : public CDecodeVideoFactory {
public:
    CDecodeVideo* CreateDecodeVideo(int) override { return nullptr; }
    void DestroyDecodeVideo(CDecodeVideo** pp) override {
        if (pp) *pp = nullptr;
    }
    uint32_t GetSdkType() override { return MakeFourCC("TEST"); }
    int GetFreeCount() override { return TEST_MAX_COUNT; }
    int GetMaxCount() override { return TEST_MAX_COUNT; }
    int Reserved6() override { return 0; }
    void Reserved7(int, int, int) override {}
    void Reserved8(int, int) override {}
    int Reserved9(int) override { return 1; }
    int Reserved10() override { return -1; }
    int Reserved11() override { return -1; }
};

TestFactory g_factory;

}  // namespace

#ifndef TEST_NO_EXPORT
extern "C" __attribute__((visibility("default"))) CDecodeVideoFactory* CreateVideoFactory(
    CDecodeVideoFactory** pp) {
    Count("create");
    *pp = &g_factory;
    return &g_factory;
}
#endif

extern "C" __attribute__((visibility("default"))) void DestroyVideoFactory(CDecodeVideoFactory** pp) {
    Count("destroy");
    *pp = nullptr;
}

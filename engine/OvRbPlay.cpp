// The two exports of the decoder library. The factory is one process-wide
// object made at the first call and kept until the library is unloaded;
// handing it back only clears the caller's pointer.
#include "MyRbPlaySDK.h"
#include "RbUtility/Singleton.h"

#define OVRBPLAY_API extern "C" __attribute__((visibility("default")))

OVRBPLAY_API CDecodeVideoFactory* CreateVideoFactory(CDecodeVideoFactory** ppFactory) {
    CDecodeVideoFactory* factory = &RbUtility::Singleton<CRbDecodeVideoFactory>::Instance();
    if (ppFactory) *ppFactory = factory;
    return factory;
}

OVRBPLAY_API void DestroyVideoFactory(CDecodeVideoFactory** ppFactory) {
    if (ppFactory) *ppFactory = nullptr;
}

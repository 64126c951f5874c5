// The exports of libOvPlay.so: video-out objects, the decoder registry and
// part-zoom objects. Everything made here is destroyed here.
#include <algorithm>
#include <memory>
#include <vector>

#include "BasePlaySDK.h"
#include "DecoderRegistry.h"
#include "MyPartZoom.h"
#include "MyVideoOut.h"
#include "RbUtility/Thread/Lock.h"

namespace {

// There is one of these per process, built on first use by State(). Members are destroyed in
// reverse order, so the registry goes before the part-zoom and video-out objects.
struct OvPlayState {
    RbUtility::Thread::TCSLock videoOutLock;
    std::vector<std::shared_ptr<CMyVideoOut>> videoOuts;
    std::vector<std::shared_ptr<CMyPartZoom>> partZooms;  // callers serialise create/destroy
    CDecoderRegistry registry;
};

OvPlayState& State() {
    static OvPlayState state;
    return state;
}

// Stored objects are matched by their base-class address, which is the pointer the caller holds; a
// pointer that is not found is ignored.
template <typename T, typename Base>
void RemoveOwned(std::vector<std::shared_ptr<T>>& list, Base* object) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& p) { return static_cast<Base*>(p.get()) == object; });
    if (it != list.end()) list.erase(it);
}

}  // namespace

OVPLAY_API void CreateVideoOut(CVideoOut** ppOut) {
    if (!ppOut) return;
    // A non-null *ppOut is destroyed first, so an object passed back in is not left behind in the
    // list.
    if (*ppOut) DestroyVideoOut(ppOut);
    auto out = std::make_shared<CMyVideoOut>();
    RbUtility::Thread::ScopedLocker guard(State().videoOutLock);
    State().videoOuts.push_back(out);
    *ppOut = out.get();
}

OVPLAY_API void DestroyVideoOut(CVideoOut** ppOut) {
    if (!ppOut) return;
    {
        // The erase drops the list's shared_ptr. The caller's pointer is nulled whether or not the
        // object was found.
        RbUtility::Thread::ScopedLocker guard(State().videoOutLock);
        RemoveOwned(State().videoOuts, *ppOut);
    }
    *ppOut = nullptr;
}

OVPLAY_API CDecodeVideoFactory* GetDecodeVideoFactory(const uint32_t* pCode, int bSoft) {
    if (!pCode) return nullptr;
    // Any nonzero bSoft selects the software map; a null pCode gives null.
    return State().registry.GetDecodeVideoFactory(*pCode, bSoft != 0);
}

OVPLAY_API int ScanHardDecodeFactory(uint32_t* pCode) {
    return State().registry.ScanHardDecodeFactory(pCode);
}

OVPLAY_API void DestroyFactory(const uint32_t* pCode, unsigned uFlags) {
    State().registry.DestroyFactory(pCode, uFlags);
}

OVPLAY_API void CreatePartZoom(CPartZoom** ppZoom) {
    if (!ppZoom) return;
    if (*ppZoom) DestroyPartZoom(ppZoom);
    auto zoom = std::make_shared<CMyPartZoom>();
    // Unlike the video-out list, this list takes no lock here or in DestroyPartZoom.
    State().partZooms.push_back(zoom);
    *ppZoom = zoom.get();
}

OVPLAY_API void DestroyPartZoom(CPartZoom** ppZoom) {
    if (!ppZoom) return;
    RemoveOwned(State().partZooms, *ppZoom);
    *ppZoom = nullptr;
}

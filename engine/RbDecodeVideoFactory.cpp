// The factory of decode objects (see MyRbPlaySDK.h): at most 256 objects, each
// under an index from 0 to 255 that stays its own until it is destroyed.
#include "MyRbPlaySDK.h"

using RbUtility::Thread::ScopedLocker;

CBaseDecodeVideoFactory::~CBaseDecodeVideoFactory() {
    std::map<int, std::shared_ptr<CDecodeVideo>> objects;
    {
        ScopedLocker guard(m_lock);
        objects.swap(m_objects);
    }
}

CDecodeVideo* CBaseDecodeVideoFactory::CreateDecodeVideo(int) {
    ScopedLocker guard(m_lock);
    if (GetFreeCount() < 1) return nullptr;
    // The number of objects is the index unless it is taken; then the lowest free one.
    int index = int(m_objects.size());
    if (m_objects.count(index)) {
        index = -1;
        for (int i = 0; i < kMaxObjects; ++i) {
            if (!m_objects.count(i)) {
                index = i;
                break;
            }
        }
        if (index < 0) return nullptr;
    }
    std::shared_ptr<CDecodeVideo> object(MakeDecodeVideo(index));
    if (!object) return nullptr;
    m_objects[index] = object;
    return object.get();
}

void CBaseDecodeVideoFactory::DestroyDecodeVideo(CDecodeVideo** ppVideo) {
    if (!ppVideo || !*ppVideo) return;
    std::shared_ptr<CDecodeVideo> doomed;
    {
        // Found by address, so a pointer this factory did not make is never called.
        ScopedLocker guard(m_lock);
        for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
            if (it->second.get() == *ppVideo) {
                doomed = std::move(it->second);
                m_objects.erase(it);
                break;
            }
        }
    }
    if (!doomed) return;
    *ppVideo = nullptr;
    // Closing waits for the play thread; that happens outside the factory lock.
    doomed.reset();
}

int CBaseDecodeVideoFactory::GetFreeCount() {
    ScopedLocker guard(m_lock);
    return kMaxObjects - int(m_objects.size());
}

// FFmpeg 5 registers its codecs by itself; nothing is left to call here.
CRbDecodeVideoFactory::CRbDecodeVideoFactory() = default;

CDecodeVideo* CRbDecodeVideoFactory::MakeDecodeVideo(int index) {
    return new CRbDecodeVideo(this, index);
}

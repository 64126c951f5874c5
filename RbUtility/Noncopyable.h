// Base of every lock and guard: objects that own a system resource are never
// copied or assigned.
#pragma once

namespace RbUtility {

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace RbUtility

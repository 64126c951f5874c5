// One process-wide object of T, created at the first call of Instance and
// destroyed at process exit. (The function-local static also makes the first
// call safe from two threads, which the system does not rely on.)
#pragma once

namespace RbUtility {

template <class T>
class Singleton : public T {
public:
    static Singleton<T>& Instance() {
        static Singleton<T> object;
        return object;
    }

private:
    Singleton() = default;
};

}  // namespace RbUtility

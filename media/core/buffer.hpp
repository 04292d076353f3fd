#pragma once
// Sample and byte buffers that are written whole right after they grow.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelora::media {

// Leaves new elements uninitialised: zeroing a buffer that is filled right
// after is a wasted pass over it, and for a batch of short files a pass over
// every block of every file.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// A vector whose resize() leaves what it adds for the caller to write.
template <class T>
using Buffer = std::vector<T, Uninitialised<T>>;

}  // namespace pelora::media

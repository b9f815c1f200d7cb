#pragma once

// The counted allocation behind an engine object handle. A handle is the
// allocation's address and stands for one strong reference; the object goes
// when the last strong reference does, the allocation when the weak count
// (one for all strong references together) reaches 0.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvane_sync_ffi::handle {

template <typename T>
struct Counted {
    std::atomic<std::uint64_t> strong{1};
    std::atomic<std::uint64_t> weak{1};
    std::optional<T> object;
};

template <typename T>
Counted<T>* counted(void* handle) {
    return static_cast<Counted<T>*>(handle);
}

// A new allocation with one strong reference; its handle.
template <typename T>
void* make(T&& object) {
    auto* c = new Counted<T>;
    c->object.emplace(std::forward<T>(object));
    return c;
}

template <typename T>
void* clone(void* handle) noexcept {
    if (handle == nullptr) {
        return handle;
    }
    auto before = counted<T>(handle)->strong.fetch_add(1, std::memory_order_relaxed);
    if (before > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        std::fputs("korvane_sync_ffi: reference count overflow\n", stderr);
        std::abort();
    }
    return handle;
}

template <typename T>
void drop(void* handle) noexcept {
    auto* c = counted<T>(handle);
    // Acquire-release on the decrement itself rather than a separate fence,
    // which ThreadSanitizer can't follow.
    if (c->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    c->object.reset();
    if (c->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete c;
    }
}

template <typename T>
std::uint64_t strong_count(void* handle) {
    return counted<T>(handle)->strong.load(std::memory_order_acquire);
}

inline constexpr const char* NULL_HANDLE = "assertion failed: !ptr.is_null()";

// The reference a method call takes over; given back when the call ends,
// whatever the outcome. A null handle is refused before any count is touched.
template <typename T>
class Ref {
public:
    explicit Ref(void* handle) : handle_(handle) {
        if (handle_ == nullptr) {
            throw std::logic_error(NULL_HANDLE);
        }
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { drop<T>(handle_); }

    T& operator*() const { return *counted<T>(handle_)->object; }
    T* operator->() const { return &*counted<T>(handle_)->object; }

private:
    void* handle_;
};

}  // namespace korvane_sync_ffi::handle

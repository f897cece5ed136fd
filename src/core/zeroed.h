// Zeroed memory for large tables that start out empty. Blocks of two pages
// or more come straight from the kernel as untouched zero pages, so they cost
// no start-up time and no resident memory until parts of them are used (the
// C library's calloc clears recycled heap memory by hand, touching every
// page). Smaller blocks come from calloc.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace evr {

inline constexpr size_t kZeroedPagesFrom = 8 * 1024;

// bytes of zeroed memory, aligned for any fundamental type; throws
// std::bad_alloc when there is none. Free it with FreeZeroed(p, bytes).
inline void* AllocZeroed(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p;
  if (bytes >= kZeroedPagesFrom) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    p = std::calloc(1, bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void FreeZeroed(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes >= kZeroedPagesFrom) {
    ::munmap(p, bytes);
  } else {
    std::free(p);
  }
}

// A fixed-size array of n zero values of a plain type, in AllocZeroed memory.
// Move-only.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "plain values only");

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t n) : p_(static_cast<T*>(AllocZeroed(n * sizeof(T)))), n_(n) {}
  ZeroedArray(ZeroedArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      FreeZeroed(p_, n_ * sizeof(T));
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { FreeZeroed(p_, n_ * sizeof(T)); }

  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace evr

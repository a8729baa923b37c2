// SPDX-License-Identifier: MIT
// Owning wrappers over the library's flat handles, and the 64-bit word a pointer is stored as in
// the flat containers.
#ifndef KVTEST_HANDLES_H
#define KVTEST_HANDLES_H

#include <cstdint>

namespace kvtest {

// The word that stands for `p` as a key, value or item.
inline uint64_t word(const void *p) { return reinterpret_cast<uint64_t>(p); }

// Owns one handle of type T* and gives it back with Release when it dies (Release must accept
// null). Converts to the handle so that it can be passed to the flat functions. Not copyable.
template <typename T, void (*Release)(T *)>
class Owned {
 public:
  explicit Owned(T *handle) : handle_(handle) {}
  ~Owned() { Release(handle_); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  T *get() const { return handle_; }
  operator T *() const { return handle_; }

 private:
  T *handle_;
};

}  // namespace kvtest

#endif

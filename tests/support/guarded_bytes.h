// SPDX-License-Identifier: MIT
// Bytes that end where an inaccessible page begins, so that a read past their end faults in every
// build, not only where the sanitizers watch the heap.
#ifndef KVTEST_GUARDED_BYTES_H
#define KVTEST_GUARDED_BYTES_H

#include <cstddef>
#include <vector>

namespace kvtest {

class GuardedBytes {
 public:
  // A copy of `bytes` whose last byte is the last one before the guard page; the test fails if the
  // pages cannot be mapped.
  explicit GuardedBytes(const std::vector<unsigned char> &bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  const unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void *map_;
  size_t map_bytes_;
  const unsigned char *data_;
  size_t size_;
};

}  // namespace kvtest

#endif

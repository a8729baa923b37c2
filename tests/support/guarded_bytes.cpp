// SPDX-License-Identifier: MIT
#include "support/guarded_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace kvtest {

GuardedBytes::GuardedBytes(const std::vector<unsigned char> &bytes) : size_(bytes.size()) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t readable = (size_ + page - 1) / page * page;
  map_bytes_ = readable + page;
  map_ = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    ADD_FAILURE() << "cannot map " << map_bytes_ << " bytes: " << std::strerror(errno);
    map_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    return;
  }
  unsigned char *guard = static_cast<unsigned char *>(map_) + readable;
  EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0) << std::strerror(errno);
  unsigned char *start = guard - size_;
  if (size_ > 0) std::memcpy(start, bytes.data(), size_);
  data_ = start;
}

GuardedBytes::~GuardedBytes() {
  if (map_ != nullptr) munmap(map_, map_bytes_);
}

}  // namespace kvtest

// SPDX-License-Identifier: MIT
// Tracked memory: the allocator of every family of the library.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kvarutil/c_str.h"

// Every block carries an 8-byte header with the size of the whole system allocation in front of the
// address the caller gets. The totals are relaxed atomics: cheap, and exact under threads.

extern "C" const int32_t MMWORDSIZE = 8;

namespace {
std::atomic<uint64_t> g_alloc_bytes{0};
std::atomic<uint64_t> g_alloc_count{0};
}  // namespace

extern "C" void *memory_allocate(uint64_t size) {
  const uint64_t total = size + MMWORDSIZE;
  if (total < size) return nullptr;
  void *block = std::calloc(1, total);
  if (block == nullptr) return nullptr;
  g_alloc_bytes.fetch_add(total, std::memory_order_relaxed);
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(block, &total, sizeof total);
  return static_cast<char *>(block) + MMWORDSIZE;
}

extern "C" uint64_t memory_free(void *pointer) {
  if (pointer == nullptr) return 0;
  char *block = static_cast<char *>(pointer) - MMWORDSIZE;
  uint64_t total;
  std::memcpy(&total, block, sizeof total);
  std::free(block);
  g_alloc_bytes.fetch_sub(total, std::memory_order_relaxed);
  g_alloc_count.fetch_sub(1, std::memory_order_relaxed);
  return total;
}

extern "C" uint64_t memory_allocated(void) { return g_alloc_bytes.load(std::memory_order_relaxed); }

extern "C" uint64_t memory_allocated_count(void) {
  return g_alloc_count.load(std::memory_order_relaxed);
}

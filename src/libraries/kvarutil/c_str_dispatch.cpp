// SPDX-License-Identifier: MIT
// The choice of the string core's kernel level: once, on the first conversion, the highest level
// that the build has and the processor offers (with the operating system saving its registers).
#include "kvarutil/internal/c_str_kernels_internal.h"

#include <cstring>

namespace kvarutil_str {
namespace {

// The kernels of `level`, when the build has them and the processor can run them; null otherwise.
const KernelSet *kernels_of(int32_t level) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (level == kLevelSse41 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt"))
    return sse41_kernels();
  if (level == kLevelAvx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
    return avx2_kernels();
  if (level == kLevelAvx512 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("bmi2"))
    return avx512_kernels();
#else
  (void)level;
#endif
  return nullptr;
}

struct Dispatch {
  int32_t level;
  const KernelSet *kernels;
};

Dispatch best() {
  for (int32_t level = kLevelCount - 1; level > kLevelPortable; --level) {
    if (const KernelSet *set = kernels_of(level)) return {level, set};
  }
  return {kLevelPortable, nullptr};
}

// Chosen on the first call (a static initialised once, safely under threads); afterwards only the
// test hook changes it.
Dispatch &dispatch() {
  static Dispatch chosen = best();
  return chosen;
}

}  // namespace

const KernelSet *active_kernels() { return dispatch().kernels; }

}  // namespace kvarutil_str

extern "C" const char *private_str_dispatch_level(void) {
  const kvarutil_str::KernelSet *set = kvarutil_str::dispatch().kernels;
  return set == nullptr ? "portable" : set->name;
}

extern "C" int32_t private_str_force_dispatch_level(const char *name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "portable") == 0) {
    kvarutil_str::dispatch() = {kvarutil_str::kLevelPortable, nullptr};
    return 1;
  }
  for (int32_t level = kvarutil_str::kLevelPortable + 1; level < kvarutil_str::kLevelCount;
       ++level) {
    const kvarutil_str::KernelSet *set = kvarutil_str::kernels_of(level);
    if (set != nullptr && std::strcmp(name, set->name) == 0) {
      kvarutil_str::dispatch() = {level, set};
      return 1;
    }
  }
  return 0;
}

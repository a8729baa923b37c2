// SPDX-License-Identifier: MIT
// For the test programs that run once per dispatch level of the string core: when the environment
// variable KVTEST_DISPATCH_LEVEL names a level ("portable", "sse41", "avx2", "avx512"), that level is put in
// use before the tests run; a level this processor lacks ends the program with status 77, which
// CTest reports as skipped.
#ifndef KVTEST_DISPATCH_LEVEL_H
#define KVTEST_DISPATCH_LEVEL_H

#include <cstdio>
#include <cstdlib>

#include "kvarutil/internal/c_str_kernels_internal.h"

namespace kvtest {

// The exit status of a run that this machine cannot make.
constexpr int kSkippedRun = 77;

inline bool force_dispatch_level_from_environment() {
  const char *name = std::getenv("KVTEST_DISPATCH_LEVEL");
  if (name == nullptr || *name == 0) return false;
  if (private_str_force_dispatch_level(name) == 0) {
    std::fprintf(stderr, "dispatch level %s is not available on this machine: skipped\n", name);
    std::exit(kSkippedRun);
  }
  return true;
}

// Initialised before main in every program that includes this header.
inline const bool kDispatchLevelForced = force_dispatch_level_from_environment();

}  // namespace kvtest

#endif

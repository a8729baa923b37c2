// SPDX-License-Identifier: MIT
// Linked into a copy of the kvarutil tool built on the library's static build, so that the tool's
// whole-process figures can be taken at a dispatch level below the one the processor would choose:
// before main, the level that KVBENCH_DISPATCH_LEVEL names ("portable", "sse41", "avx2", "avx512") is put
// in use; a level this processor lacks ends the program with status 2 and a message.
#include <cstdio>
#include <cstdlib>

#include "kvarutil/internal/c_str_kernels_internal.h"

namespace {

bool force_level() {
  const char *name = std::getenv("KVBENCH_DISPATCH_LEVEL");
  if (name == nullptr || *name == 0) return false;
  if (private_str_force_dispatch_level(name) == 0) {
    std::fprintf(stderr, "dispatch level %s is not available on this machine\n", name);
    std::exit(2);
  }
  return true;
}

const bool g_forced = force_level();

}  // namespace

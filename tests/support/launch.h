// SPDX-License-Identifier: MIT
// Results of launching a child in tests.
#ifndef KVTEST_LAUNCH_H
#define KVTEST_LAUNCH_H

#include <cstdint>

#include "kvarutil/c_process.h"

namespace kvtest {

// A launch that is not detached gives -1 while the child runs and -2 when it has already ended by
// the time of the launch's one look at it; a fast child on a busy machine can do either.
inline bool launched(int32_t result) {
  return result == PROCESS_NOT_EXITED || result == PROCESS_EXITED;
}

}  // namespace kvtest

#endif

// SPDX-License-Identifier: MIT
// What the fuzz targets share: the tests' string record owner and text() (kvtest::Str, whose
// Str::bytes() stores bytes unchanged as UTF-8), and a check that stops the run when a property
// fails.
#ifndef KVFUZZ_FUZZ_SUPPORT_H
#define KVFUZZ_FUZZ_SUPPORT_H

#include <cstdlib>

#include "support/str_record.h"

namespace kvfuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace kvfuzz

#endif

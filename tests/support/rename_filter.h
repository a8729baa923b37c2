// SPDX-License-Identifier: MIT
// A system-call filter that takes ways of renaming away from a process, as a file system or kernel
// without them would.
#ifndef KVTEST_RENAME_FILTER_H
#define KVTEST_RENAME_FILTER_H

#include <cstdint>

namespace kvtest {

// Makes renameat2() fail with `error` in the calling process when it is asked for any of `flags`
// (with `flags` 0: every call of it), for the rest of the process's life: use it in a forked child
// only. False when the system refuses the filter.
bool refuse_renames(uint32_t flags, int error);

}  // namespace kvtest

#endif

// SPDX-License-Identifier: MIT
/// \file
/// The description of one byte of a file for fcntl() record locks, as the holder tables of the
/// locks and the settings files' holds lock single bytes. Not installed.
#ifndef KVARUTIL_BYTE_LOCK_INTERNAL_H
#define KVARUTIL_BYTE_LOCK_INTERNAL_H

#include <fcntl.h>
#include <unistd.h>

namespace kvarutil_internal {

/// The byte `at` of a file, to be locked with `type` (F_RDLCK, F_WRLCK) or given back (F_UNLCK).
inline struct flock one_byte(short type, off_t at) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return lock;
}

}  // namespace kvarutil_internal

#endif

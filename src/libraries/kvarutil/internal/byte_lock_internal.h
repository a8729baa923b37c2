// SPDX-License-Identifier: MIT
/// \file
/// What the units that take fcntl() record locks share: the description of one byte, as the holder
/// tables of the locks and the settings files' holds lock single bytes, and the pauses of a wait
/// that tries such a lock again and again, as bounded waits for them do. Not installed.
#ifndef KVARUTIL_BYTE_LOCK_INTERNAL_H
#define KVARUTIL_BYTE_LOCK_INTERNAL_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kvarutil_internal {

/// The pauses between tries of a lock that is polled: 50 us, doubled each time up to 10 ms.
class Backoff {
 public:
  void pause() {
    std::this_thread::sleep_for(mStep);
    mStep = std::min(mStep * 2, kLast);
  }
  void restart() { mStep = kFirst; }

 private:
  static constexpr std::chrono::microseconds kFirst{50}, kLast{10000};
  std::chrono::microseconds mStep = kFirst;
};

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

// SPDX-License-Identifier: MIT
/// \file
/// KvarFileLock: an exclusive lockf lock on a whole file, between processes.
///
/// The object opens the file (creating it with permission bits 0600) and locks it from the start,
/// so the whole file and any growth is covered. The file is opened never through a link, made only
/// where no file of its name is, and kept only when it is a plain file with no other name: a lock
/// file in a folder that others may write can be neither a link to some other file nor a pipe
/// or a device. It keeps a locked flag and does not count nested
/// locking. POSIX record locks belong to the process: two objects of one process on the same file
/// do not exclude each other, and closing any descriptor of the file gives up the process's locks
/// on it. The object can be neither copied nor moved and is used by one thread at a time. Nothing
/// prints; results alone report failure.
#ifndef KVARUTIL_KVARFILELOCK_H
#define KVARUTIL_KVARFILELOCK_H

#include <cstdint>

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// An exclusive lockf() lock on a whole file, between processes.
class KVARUTIL_API KvarFileLock {
 public:
  KvarFileLock();
  /// Unlocks a held lock and closes the file. Never throws.
  virtual ~KvarFileLock();
  KvarFileLock(const KvarFileLock &) = delete;
  KvarFileLock &operator=(const KvarFileLock &) = delete;

  /// Opens `path` for reading and writing (close-on-exec), creating a missing file with permission
  /// bits 0600; true when it is open. An empty path or one without UTF-8 text gives false, as does
  /// a file that cannot be opened (a missing folder, for example), a link at its name (errno
  /// ELOOP), anything there but a plain file (EINVAL, EISDIR for a folder) and a file with several
  /// names (EMLINK). An open file is closed first.
  virtual bool Open(const TStr &path);
  /// Closes the file (which gives up the process's locks on it). True when a file was open.
  virtual bool Close();
  /// Locks the whole file, waiting without limit for other processes' locks (repeating after
  /// signals). True when the lock is held.
  virtual bool Lock();
  /// Locks the whole file as Lock() does, but gives up once `microseconds` (0 or less: at once
  /// after one try) have passed on the monotonic clock: false with errno ETIMEDOUT then, or with the
  /// system's reason when the lock cannot be taken. The kernel has no bounded wait for this lock:
  /// it is tried again after pauses that grow from 50 us to 10 ms. True when the lock is held.
  bool TimedLock(int64_t microseconds);
  /// Unlocks: true when the lock was released or nothing was held; false when the release failed.
  virtual bool UnLock();
  /// The locked flag.
  virtual bool IsLocked() const;

 private:
  bool mbLocked;  ///< this object holds the lock
  TStr mPath;     ///< the open file; empty when none
  int32_t mFd;    ///< descriptor of the open file, -1 when none
};

#endif

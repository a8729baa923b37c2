// SPDX-License-Identifier: MIT
/// \file
/// TLock: the class interface of a named lock (c_lock.h).
///
/// A TLock owns one lock record and forwards every operation to the lock_* functions; see c_lock.h
/// for the hold counting and time limits. It can be neither copied nor moved: two TLock objects
/// never share a record. A TLock is used by one thread at a time.
#ifndef KVARUTIL_TLOCK_H
#define KVARUTIL_TLOCK_H

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// A named lock between processes with a hold count (the class interface of c_lock.h).
class KVARUTIL_API TLock {
 public:
  /// Opens the semaphore named by the UTF-8 text of `name` (lock_init); `create` allows creating a
  /// missing one, `acquire` makes the object hold the lock when the constructor returns. Test
  /// isValid() afterwards.
  TLock(const TStr &name, bool create, bool acquire);
  /// Releases the record (lock_uninit): a held lock is given back, whatever its hold count.
  ~TLock();
  TLock(const TLock &) = delete;
  TLock &operator=(const TLock &) = delete;

  /// lock_acquire: `limit` in microseconds, 0 without limit. True when held.
  bool acquire(long limit);
  /// lock_acquire_if_available: true when held.
  bool acquireIfAvailable();
  /// lock_release: gives back one hold.
  void release();
  /// lock_destroy: removes the name from the system.
  void destroy();
  /// lock_name: the name as ASCII ('?' for bytes from 0x80 upward).
  TStr name() const;
  /// True when the semaphore is open (lock_errno is 0).
  bool isValid() const;

 private:
  void *mHandle;  ///< owned lock record
};

#endif

// SPDX-License-Identifier: MIT
/// \file
/// KvarMutex: a named mutex between processes on a POSIX named semaphore (value 1 when free).
///
/// KvarMutex is a facade over an implementation object behind the interface KvarMutexImp; on this
/// platform it is always a KvarUnixMutexImp. Each object keeps a locked flag that says whether it
/// holds the mutex; nested locking is not counted: Lock on an object that holds the mutex gives
/// true at once, and one UnLock gives the mutex back. Every process that opens the same name gets
/// the same semaphore. A process of this library that dies holding the mutex does not keep it: the
/// next one that waits for it takes the hold over (lock_core_internal.h); a live holder, and a
/// program that takes the bare semaphore, are never overtaken. The objects can be neither copied
/// nor moved; each is used by one thread at a time. Nothing prints or records errors: results alone
/// report failure and errno stays as the failing call left it.
///
/// Calling order: construct, Open, any number of Lock/UnLock pairs, Close (or let the destructor do
/// it, which also gives back a held mutex).
///
/// The semaphore is opened never through a link and used only when it is a plain file of a
/// semaphore's size: Open fails on anything else at the name (errno EINVAL, or ELOOP for a link).
#ifndef KVARUTIL_KVARMUTEX_H
#define KVARUTIL_KVARMUTEX_H

#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// The operations every mutex implementation provides; the meanings are those of KvarMutex.
class KVARUTIL_API KvarMutexImp {
 public:
  KvarMutexImp() = default;
  KvarMutexImp(const KvarMutexImp &) = delete;
  KvarMutexImp &operator=(const KvarMutexImp &) = delete;
  virtual ~KvarMutexImp();
  virtual bool Open(const TStr &name) = 0;  ///< KvarMutex::Open()
  virtual bool Close() = 0;                 ///< KvarMutex::Close()
  virtual bool Lock(int limit) = 0;         ///< KvarMutex::Lock()
  virtual bool UnLock() = 0;                ///< KvarMutex::UnLock()
  virtual bool IsLocked() const = 0;        ///< KvarMutex::IsLocked()
};

/// The mutex on a POSIX named semaphore.
class KVARUTIL_API KvarUnixMutexImp : public KvarMutexImp {
 public:
  /// The step of the named locks' limits, in microseconds (lock_acquire() rounds up to it); the
  /// mutex's own waits sleep in the kernel and count their limits exactly.
  static constexpr int32_t kSleepTimeInterval = 100;

  KvarUnixMutexImp();
  /// Gives back a held mutex, then closes the semaphore. Never throws.
  ~KvarUnixMutexImp() override;
  bool Open(const TStr &name) override;  ///< KvarMutex::Open() on a POSIX named semaphore
  bool Close() override;                 ///< KvarMutex::Close()
  bool Lock(int limit) override;         ///< KvarMutex::Lock()
  bool UnLock() override;                ///< KvarMutex::UnLock()
  bool IsLocked() const override;        ///< KvarMutex::IsLocked()
  /// Takes the semaphore within `limit` microseconds on the monotonic clock, waiting as Lock()
  /// does; true when it was taken (or the hold of a holder that died taken over). Does not touch
  /// the locked flag. False at once for a limit below 1 or no semaphore.
  bool TimedWait(int limit);
  /// KvarMutex::IsPrivate().
  bool IsPrivate() const;
  /// The name Open hands to the system for `name`: cut to whole characters until it is shorter
  /// than 31 UTF-8 bytes.
  static TStr systemName(const TStr &name);

 private:
  bool mbLocked;      ///< this object holds the semaphore
  sem_t *mSemaphore;  ///< open semaphore, or null
  TStr mName;         ///< name the semaphore was opened under (shortened); empty when none
  void *mHolders;     ///< this object's entry in the semaphore's holder table, or null
};

/// A named mutex between processes on a POSIX named semaphore, freed when its holder dies.
class KVARUTIL_API KvarMutex {
 public:
  KvarMutex();
  /// Deletes the implementation, which gives back a held mutex and closes the semaphore.
  virtual ~KvarMutex();
  KvarMutex(const KvarMutex &) = delete;
  KvarMutex &operator=(const KvarMutex &) = delete;

  /// Opens the mutex `name`, creating it free when missing; true when it is open. An empty name
  /// gives false. A name of 31 UTF-8 bytes or more is cut to its first 30 characters, or fewer,
  /// until it is shorter than 31 bytes (KvarUnixMutexImp::systemName); the result goes to the
  /// system unchanged (callers give a leading "/"). Beside the semaphore a holder table is opened
  /// (or created) that lets the processes of this library take over the hold of a holder that died.
  /// An open mutex is given back (when held) and closed first.
  virtual bool Open(const TStr &name);
  /// Closes the semaphore handle (the name stays in the system; a held mutex stays taken). True
  /// when an open semaphore was closed without error; false when none was open or closing failed.
  virtual bool Close();
  /// Takes the mutex. `limit`: -1 waits without limit (repeating after signals); 1 or more is a
  /// limit in microseconds on the monotonic clock; 0 and other negative values fail at once. The
  /// wait sleeps in the kernel, woken at once by a give-back of this library (as lock_acquire()
  /// describes, a full holder table included). True when the mutex is now held; otherwise the
  /// locked flag is clear. An object that holds the mutex already gives true at once, whatever the
  /// limit, and keeps its one hold.
  virtual bool Lock(int limit);
  /// Gives back the mutex: true when it was released or when no semaphore is open; false when this
  /// object did not hold it or the release failed (the flag then stays set).
  virtual bool UnLock();
  /// The locked flag.
  virtual bool IsLocked() const;
  /// True when the open mutex is this user's alone: its semaphore and holder table are plain files
  /// of this user that no one else may write, so that no other user can take it, give it back or
  /// wedge it, and a holder that dies is taken over. A mutex made first by another user under the
  /// name (which any user may do) still excludes, but is not this user's. False when none is open.
  bool IsPrivate() const;

  /// ---- The standard library's lock requirements, so that std::lock_guard, std::unique_lock and
  /// std::scoped_lock can hold a KvarMutex ----
  /// Lock(-1). A mutex that cannot be taken (none open, a failing semaphore) throws
  /// std::system_error with the errno the failure left (EINVAL when none), the only report a
  /// standard guard passes on; nothing is held then.
  void lock() {
    errno = 0;
    if (!Lock(-1))
      throw std::system_error(errno != 0 ? errno : EINVAL, std::generic_category(),
                              "KvarMutex::lock");
  }
  /// Lock(1): one attempt, waiting a microsecond at most; true when the mutex is now held.
  bool try_lock() { return Lock(1); }
  /// UnLock() without its result: a guard's destructor has nobody to give it to.
  void unlock() { UnLock(); }

 private:
  KvarMutexImp *mImp;  ///< owned implementation
};

/// KvarMutexLocker: holds a KvarMutex for the lifetime of a scope. The constructor takes the mutex
/// with Lock(limit) (-1 waits without limit) and isLocked() tells whether it was taken; the
/// destructor gives back only what the constructor took. Unlike std::lock_guard it never throws: a
/// mutex that could not be taken is a result. The mutex must outlive the locker; a locker is
/// neither copied nor moved.
class KvarMutexLocker {
 public:
  /// Takes `mutex` with Lock(limit) (-1: without limit).
  explicit KvarMutexLocker(KvarMutex &mutex, int limit = -1)
      : mMutex(mutex), mbLocked(mutex.Lock(limit)) {}
  ~KvarMutexLocker() {
    if (mbLocked) mMutex.UnLock();
  }
  KvarMutexLocker(const KvarMutexLocker &) = delete;
  KvarMutexLocker &operator=(const KvarMutexLocker &) = delete;

  bool isLocked() const { return mbLocked; }  ///< the constructor took the mutex

 private:
  KvarMutex &mMutex;
  bool mbLocked;  ///< the constructor took the mutex
};

#endif

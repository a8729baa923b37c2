// SPDX-License-Identifier: MIT
#include "kvarutil/KvarMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include "kvarutil/internal/lock_core_internal.h"

namespace {

constexpr mode_t kMutexMode = 0644;
constexpr long kMaxNameBytes = 30;  // longest name handed to the system, in UTF-8 bytes
static_assert(KvarUnixMutexImp::kSleepTimeInterval == kvarutil_lock::kPollStep,
              "one step for every lock's limits");

kvarutil_lock::Holders *holders(void *handle) {
  return static_cast<kvarutil_lock::Holders *>(handle);
}

}  // namespace

KvarMutexImp::~KvarMutexImp() = default;

// ---- KvarUnixMutexImp ----

KvarUnixMutexImp::KvarUnixMutexImp() : mbLocked(false), mSemaphore(nullptr), mHolders(nullptr) {}

KvarUnixMutexImp::~KvarUnixMutexImp() {
  if (mSemaphore != nullptr) {
    // A child's copy of a mutex its parent held at the fork leaves the parent's hold alone.
    if (mbLocked && !kvarutil_lock::inherited(holders(mHolders)) &&
        kvarutil_lock::give(holders(mHolders), mSemaphore))
      mbLocked = false;
    Close();
  }
  mbLocked = false;
}

TStr KvarUnixMutexImp::systemName(const TStr &name) {
  // Cut whole characters off the end until the UTF-8 text is short enough.
  TStr shortName(name);
  for (int count = static_cast<int>(kMaxNameBytes);
       shortName.length() > kMaxNameBytes && count >= 1; --count) {
    shortName.truncate(count);
  }
  return shortName;
}

bool KvarUnixMutexImp::Open(const TStr &name) {
  if (name.isEmpty()) return false;
  const TStr shortName = systemName(name);
  if (mSemaphore != nullptr) {
    // A held semaphore is given back before its handle goes: otherwise it would stay taken, and a
    // later UnLock would post the new semaphore, which this object never took.
    if (mbLocked) UnLock();
    Close();
  }
  mbLocked = false;
  for (;;) {
    kvarutil_lock::SemaphoreFile file;
    sem_t *sem = kvarutil_lock::semaphore_open(shortName.toUtf8(), O_CREAT, kMutexMode, 1u, &file);
    if (sem == SEM_FAILED) return false;
    kvarutil_lock::Holders *claim =
        kvarutil_lock::holders_open(shortName.toUtf8(), kMutexMode, true, file.mine);
    // A semaphore removed since it was opened (lock_clean() sees claims only) is one that later
    // openers no longer get: the name is opened again.
    const int named = kvarutil_lock::semaphore_named(shortName.toUtf8(), file);
    if (named == 1) {
      mSemaphore = sem;
      mName = shortName;
      mHolders = claim;
      return true;
    }
    kvarutil_lock::holders_close(claim, false);
    kvarutil_lock::semaphore_close(sem);
    if (named < 0) return false;
  }
}

bool KvarUnixMutexImp::Close() {
  if (mSemaphore == nullptr) return false;
  // Closed while held, the hold stays this process's: its entry stays claimed until the process
  // ends.
  kvarutil_lock::holders_close(holders(mHolders), mbLocked);
  mHolders = nullptr;
  const bool closed = kvarutil_lock::semaphore_close(mSemaphore) == 0;
  mName.clear();
  mSemaphore = nullptr;
  return closed;
}

bool KvarUnixMutexImp::Lock(int limit) {
  // A second Lock keeps the hold: waiting would wait for this object itself.
  if (mbLocked && mSemaphore != nullptr) return true;
  mbLocked = false;
  if (mSemaphore == nullptr) return false;
  if (limit == -1) {
    // Without limit means until the semaphore is held: a signal does not end the wait.
    mbLocked = kvarutil_lock::take_without_limit(holders(mHolders), mSemaphore);
    return mbLocked;
  }
  mbLocked = TimedWait(limit);
  return mbLocked;
}

bool KvarUnixMutexImp::UnLock() {
  if (mSemaphore == nullptr) return true;
  if (!mbLocked) return false;
  if (!kvarutil_lock::give(holders(mHolders), mSemaphore)) return false;
  mbLocked = false;
  return true;
}

bool KvarUnixMutexImp::IsLocked() const { return mbLocked; }

bool KvarUnixMutexImp::IsPrivate() const { return kvarutil_lock::is_private(holders(mHolders)); }

bool KvarUnixMutexImp::TimedWait(int limit) {
  if (limit < 1 || mSemaphore == nullptr) return false;
  return kvarutil_lock::take_within(holders(mHolders), mSemaphore, limit,
                                    kvarutil_lock::Limit::kExact);
}

// ---- KvarMutex ----

KvarMutex::KvarMutex() : mImp(new KvarUnixMutexImp) {}

KvarMutex::~KvarMutex() { delete mImp; }

bool KvarMutex::Open(const TStr &name) { return mImp->Open(name); }

bool KvarMutex::Close() { return mImp->Close(); }

bool KvarMutex::Lock(int limit) { return mImp->Lock(limit); }

bool KvarMutex::UnLock() { return mImp->UnLock(); }

bool KvarMutex::IsLocked() const { return mImp->IsLocked(); }

// The implementation is always the one the constructor made.
bool KvarMutex::IsPrivate() const {
  return static_cast<const KvarUnixMutexImp *>(mImp)->IsPrivate();
}

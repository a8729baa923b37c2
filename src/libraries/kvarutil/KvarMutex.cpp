#include "kvarutil/KvarMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr mode_t kMutexMode = 0644;
constexpr long kMaxNameBytes = 30;  // longest name handed to the system, in UTF-8 bytes
}  // namespace

KvarMutexImp::~KvarMutexImp() = default;

// ---- KvarUnixMutexImp ----

KvarUnixMutexImp::KvarUnixMutexImp() : mbLocked(false), mSemaphore(nullptr) {}

KvarUnixMutexImp::~KvarUnixMutexImp() {
  if (mSemaphore != nullptr) {
    if (mbLocked && sem_post(mSemaphore) == 0) mbLocked = false;
    Close();
  }
  mbLocked = false;
}

bool KvarUnixMutexImp::Open(const TStr &name) {
  if (name.isEmpty()) return false;
  // Cut whole characters off the end until the UTF-8 text is short enough.
  TStr shortName(name);
  for (int count = static_cast<int>(kMaxNameBytes); shortName.length() > kMaxNameBytes && count >= 1; --count) {
    shortName.truncate(count);
  }
  if (mSemaphore != nullptr) {
    // A held semaphore is given back before its handle goes: otherwise it would stay taken, and a
    // later UnLock would post the new semaphore, which this object never took.
    if (mbLocked) UnLock();
    Close();
  }
  mbLocked = false;
  sem_t *sem = sem_open(shortName.toUtf8(), O_CREAT, kMutexMode, 1u);
  if (sem == SEM_FAILED) return false;
  mSemaphore = sem;
  mName = shortName;
  return true;
}

bool KvarUnixMutexImp::Close() {
  if (mSemaphore == nullptr) return false;
  const bool closed = sem_close(mSemaphore) == 0;
  mName.clear();
  mSemaphore = nullptr;
  return closed;
}

bool KvarUnixMutexImp::Lock(int limit) {
  mbLocked = false;
  if (mSemaphore == nullptr) return false;
  if (limit == -1) {
    // Without limit means until the semaphore is held: a signal does not end the wait.
    while (sem_wait(mSemaphore) != 0) {
      if (errno != EINTR) return false;
    }
    mbLocked = true;
    return true;
  }
  if (limit <= 0) return false;
  mbLocked = TimedWait(limit);
  return mbLocked;
}

bool KvarUnixMutexImp::UnLock() {
  if (mSemaphore == nullptr) return true;
  if (!mbLocked) return false;
  if (sem_post(mSemaphore) != 0) return false;
  mbLocked = false;
  return true;
}

bool KvarUnixMutexImp::IsLocked() const { return mbLocked; }

bool KvarUnixMutexImp::TimedWait(int limit) {
  if (limit < 1 || mSemaphore == nullptr) return false;
  int remaining = limit;
  for (;;) {
    if (sem_trywait(mSemaphore) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    const int step = std::min(kSleepTimeInterval, remaining);
    usleep(static_cast<useconds_t>(step));
    remaining -= step;
    if (remaining <= 0) return false;
  }
}

// ---- KvarMutex ----

KvarMutex::KvarMutex() : mImp(new KvarUnixMutexImp) {}

KvarMutex::~KvarMutex() { delete mImp; }

bool KvarMutex::Open(const TStr &name) { return mImp->Open(name); }

bool KvarMutex::Close() { return mImp->Close(); }

bool KvarMutex::Lock(int limit) { return mImp->Lock(limit); }

bool KvarMutex::UnLock() { return mImp->UnLock(); }

bool KvarMutex::IsLocked() const { return mImp->IsLocked(); }

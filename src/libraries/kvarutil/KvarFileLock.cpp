// SPDX-License-Identifier: MIT
#include "kvarutil/KvarFileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr mode_t kFileMode = 0600;
}  // namespace

KvarFileLock::KvarFileLock() : mbLocked(false), mFd(-1) {}

KvarFileLock::~KvarFileLock() {
  if (mFd != -1) {
    if (mbLocked && lockf(mFd, F_ULOCK, 0) == 0) mbLocked = false;
    Close();
  }
  mbLocked = false;
}

bool KvarFileLock::Open(const TStr &path) {
  if (path.isEmpty()) return false;
  const char *utf8 = path.toUtf8();
  if (utf8 == nullptr) return false;
  if (mFd != -1) Close();
  // Closing gave up the process's locks on the old file; the new one is not locked yet.
  mbLocked = false;
  const int fd = open(utf8, O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd == -1) return false;
  mFd = fd;
  mPath = path;
  return true;
}

bool KvarFileLock::Close() {
  if (mFd == -1) return false;
  close(mFd);
  mPath.clear();
  mFd = -1;
  return true;
}

bool KvarFileLock::Lock() {
  mbLocked = false;
  if (mFd == -1) return false;
  // The descriptor stays at offset 0, so length 0 covers the whole file and any growth.
  while (lockf(mFd, F_LOCK, 0) != 0) {
    if (errno != EINTR) return false;
  }
  mbLocked = true;
  return true;
}

bool KvarFileLock::UnLock() {
  if (mFd == -1 || !mbLocked) return true;
  if (lockf(mFd, F_ULOCK, 0) != 0) return false;
  mbLocked = false;
  return true;
}

bool KvarFileLock::IsLocked() const { return mbLocked; }

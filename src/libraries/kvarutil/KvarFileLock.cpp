// SPDX-License-Identifier: MIT
#include "kvarutil/KvarFileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "kvarutil/internal/byte_lock_internal.h"

namespace {

constexpr mode_t kFileMode = 0600;
// Never through a link, never waiting for a pipe or becoming a terminal, never inherited by exec.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens the lock file `name` in the folder `folder`, making it (mode kFileMode) only where no file
// of that name is, and keeps it only when it is a plain file with this one name: a descriptor, or
// -1 with errno set (ELOOP for a link, EINVAL for anything but a plain file, EMLINK for a file with
// several names).
int open_lock_file(int folder, const char *name) {
  int fd;
  for (;;) {
    fd = openat(folder, name, kOpenFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = openat(folder, name, kOpenFlags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return -1;
  struct stat st;
  const int error = fstat(fd, &st) != 0    ? errno
                    : !S_ISREG(st.st_mode) ? EINVAL
                    : st.st_nlink != 1     ? EMLINK
                                           : 0;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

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
  // The folder as the path names it, and in it the file's own name: "." for a bare name, "/" for
  // one right below the root.
  const char *slash = std::strrchr(utf8, '/');
  const std::string folderPath = slash == nullptr ? "."
                                 : slash == utf8  ? "/"
                                                  : std::string(utf8, slash);
  const char *name = slash == nullptr ? utf8 : slash + 1;
  if (*name == '\0') {
    errno = EISDIR;
    return false;
  }
  const int folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder == -1) return false;
  const int fd = open_lock_file(folder, name);
  const int error = errno;
  close(folder);
  if (fd == -1) {
    errno = error;
    return false;
  }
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

bool KvarFileLock::TimedLock(int64_t microseconds) {
  mbLocked = false;
  if (mFd == -1) return false;
  // The kernel has no bounded wait for this lock: it is tried again and again until the limit. A
  // limit that reaches past the end of the clock is none.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const std::chrono::microseconds limit(std::max<int64_t>(microseconds, 0));
  if (limit >= std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now))
    return Lock();
  const Clock::time_point deadline = now + limit;
  for (kvarutil_internal::Backoff backoff;; backoff.pause()) {
    if (lockf(mFd, F_TLOCK, 0) == 0) {
      mbLocked = true;
      return true;
    }
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

bool KvarFileLock::UnLock() {
  if (mFd == -1 || !mbLocked) return true;
  if (lockf(mFd, F_ULOCK, 0) != 0) return false;
  mbLocked = false;
  return true;
}

bool KvarFileLock::IsLocked() const { return mbLocked; }

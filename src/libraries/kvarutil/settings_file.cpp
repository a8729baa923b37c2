// SPDX-License-Identifier: MIT
// Saving one settings file, and what each step leaves behind when its saver dies or fails there.
//
// Anchoring. A read or a save follows the path once (Place), one element at a time from
// descriptors, and from then on asks only what it holds: the folder's descriptor and the file's
// descriptor once it has one. Every "is it still the same file" compares fstat() of the held
// descriptor with a fresh fstatat(AT_SYMLINK_NOFOLLOW) of the name in the held folder; a stat taken
// before an open proves nothing (inode numbers are reused at once). Every read reads the held
// descriptor. Only ENOENT means "not there": any other failure of a look (EIO, ESTALE, EINTR,
// EACCES, ENOMEM, as network and user-space file systems give them) fails the read or the save
// with that errno, before anything is written.
//
// Locks. A save holds, in this order: the named lock of the file's base name (KvarSettings), for a
// shared store the whole-file lock of its lock file, and the FileHold of this unit. The FileHold is
// an fcntl() write lock of the open file description on one byte of the file far beyond its end
// (the saver's byte), which needs a descriptor open for writing. Every process of the library takes
// them in this order, so they cannot deadlock, and the kernel drops the locks of a process that
// dies. A save replaces the file's inode, so a waiter may be given the lock of an inode that is no
// longer the file: after each wait the held descriptor is compared with the name as above, and the
// wait starts over on what the name leads to now. While there is no file there is nothing to lock:
// the save puts its new file in place only if no file has appeared meanwhile (a rename that
// replaces nothing), and when one has, it takes the hold on that file and starts over from reading
// it. Saves of one file through any of its names therefore never overlap.
//
// A write lock in the saver's way is waited for without limit, or as long as the caller's lock wait
// allows: only a user who may write the file, and could spoil it anyway, can hold one. But a user
// who may only read the file can hold read locks on any of its bytes, which no process of the
// library takes on the saver's byte; a save waits for those kReadersWaitMs and then goes on under
// its named lock alone. What remains: while such a reader holds on, saves of one file through two
// of its names may overlap, and the one that ends first loses what it added. A waiter waits by
// asking for a read lock, which nothing but a write lock keeps waiting, so it is woken when the
// saver ends and never waits on a reader.
//
// Reading. A read takes a read lock on another byte (the reader's byte), checked again after its
// wait as a save's is, and only a rewrite in place takes that byte for writing: a save that
// replaces the file leaves the inode readers read alone. A rewrite in place first takes a third
// byte (the rewrite's) for writing, which a reader takes for reading before the reader's byte and
// gives back after, so that readers who come while it waits wait behind it and a stream of them
// cannot keep it out. Since anybody who may read the file may hold these bytes, a rewrite in place
// waits for readers no longer than kReadersWaitMs on each and then writes all the same (a write
// lock there, which only a user who may write the file holds, it waits for as long as the caller's
// lock wait allows, as for the saver's byte, and then fails with nothing written); so a reader
// does not trust its lock alone. It reads the file's status before and after the text, and its
// first bytes again after it: a write in between changes the change time (which the kernel makes
// fine-grained once somebody has looked at it) or leaves the rewrite's mark, and the reader then
// waits for the rewrite and reads again. A reader that was slow for more than kReadersWaitMs (a
// loaded machine, a checker that runs another program under the lock) thus reads the old text or
// the new one, never a mix. A mark while no saver holds a byte of the file was left by a rewrite
// cut short (below): the read fails with EUCLEAN, which names it. (A file that keeps changing for
// kReadersWaitMs with no saver holding it, which only a program outside the library does, fails
// the read with EAGAIN. A user who may only read the file and holds both the saver's and the
// rewrite's byte for reading can make a live rewrite look cut short: a read then fails with
// EUCLEAN, and never reads a mix.) The text up to the first NUL is all a read takes, and no more than
// KvarSettings::kMaxFileBytes of it: a larger text fails with EFBIG before the parser sees any of
// it.
//
// Replacing (the usual way). The content goes into ".<name>.<hex>.tmp" beside the file (a name so
// long that this would not fit in a folder is cut to fit, between two characters), created
// exclusively and flock()ed by its saver for its whole life, written (each piece checked against
// the file-size limit and the store's own limit first, so that the limit fails the save rather
// than ending the process with its signal), fsync()ed, and exchanged with the file (renamed over it
// where the file system cannot exchange two names); the hold is given back, then the old file is
// removed under the temporary name, and the folder is fsync()ed. The hold's descriptor writes, and
// its last close tells a watcher of the folder "written" under the old file's name at that moment:
// the temporary one, which no watcher watches. A death or a failure before the exchange leaves the
// old file and, after a death, a temporary file that nobody holds: the next save of the file
// removes it (a held one belongs to a live saver and stays). After the exchange the new file is
// complete; a death before the old file is removed leaves it under its temporary name, unheld, for
// the next save to remove. A shared store's lock file is made the same way, complete under a held
// temporary name and then linked into place; a death there leaves a temporary file that the next
// shared save removes. The temporary names mix the process id, the clock and a counter that the
// threads of a process share atomically.
//
// Rewriting in place (a file with several names, a folder this user may not write, a mount point).
// Before a byte changes, the file-size limit is checked and the new size reserved with
// fallocate(FALLOC_FL_KEEP_SIZE), which allocates beyond the end without changing the size: a full
// disk, a quota or the limit fails with the old content intact. The old content is read, then:
//   1. the mark (kRewriteMark) is written over the first bytes and fdatasync()ed;
//   2. where the file system cannot reserve without growing the file, the growth is written after
//      the old end;
//   3. the new content after the mark's room is written, the file cut to its length, fdatasync();
//   4. the new content's first bytes are written over the mark, fdatasync().
// A death before 1 leaves the old content; from 1 until 4 is done, a file that begins with the
// mark, which no parser takes for settings and which every read refuses with EUCLEAN, naming the
// rewrite cut short (its content is part old, part new; nothing of it is read); after 4 the new
// content. Should a write fail (an I/O error, a full disk where nothing was reserved), the old
// content is put back the same way, behind the mark written again (a failed last flush comes after
// 4 has replaced it), up to its first NUL, which ends what a read takes, so that a file with a huge
// hole costs no memory; should that fail too, the mark stays.
// The mark costs two pwrite() and two fdatasync() more than writing the content once.
//
// Links and planted files. A save or a read follows a symbolic link in a folder others may write
// only when the link and what it leads to belong to its user, so that nobody can point another
// user's save at a file of their choosing: the link is opened without following it and read
// through that descriptor, so no other link can be swapped in between the check and the use. A save
// writes a file with several names in such a folder only when it belongs to the saver. In any
// folder others may write, sticky or not, a file or pipe that neither the saver nor the folder's
// owner owns was put there by someone else: a save writes only a shared store's plain file there,
// never a private store's settings. A shared store's lock file is locked only when it is a plain
// file at its name, so that a link there makes no file at its target; it is reached through the
// folder the path was followed to (the one that holds the path's own last element), never by its
// path again, so that a folder renamed away and a link put in its place meanwhile lead it nowhere
// else.
//
// Folders. A save makes the missing folders on the way one at a time from the deepest one there,
// each by mkdirat() in the folder held last, and walks on into it without following a link. A
// shared store makes each one complete under a temporary name, held with flock(), gives it mode
// 01777 through a descriptor of it and renames it into place where nothing is, so that every user
// can reach the file: a failure or a death before the rename leaves no folder at the name (a
// death, an empty temporary folder that the next save making that folder removes), after it the
// folder open to all. A folder that was there before keeps its mode.
//
// The divisions of this file, in order: paths; descriptors; following a path; the hold's locks;
// the hold and the read; temporary files; replacing and rewriting in place; the lock file and the
// whole write.
#include "kvarutil/internal/settings_file_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/byte_lock_internal.h"
#include "kvarutil/c_path.h"
#include "kvarutil/tstr.h"

namespace kvarutil_settings_file {

// ---- Paths ----

std::string localisedPath(const std::string &path) {
  TStr text(path.c_str());
  path_localise(
      text.handle());  // the library's own localisation, as every path function applies it
  return text.isEmpty() ? std::string() : text.toUtf8();
}

PathParts splitPath(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// ---- Descriptors ----

// A descriptor that is closed (errno kept) when the object dies.
class Fd {
 public:
  explicit Fd(int fd = -1) : mFd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : mFd(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return mFd; }
  explicit operator bool() const { return mFd >= 0; }
  int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (mFd >= 0) {
      const int saved = errno;
      ::close(mFd);
      errno = saved;
    }
    mFd = fd;
  }

 private:
  int mFd;
};

// The folder behind the descriptor `folder` (which may be an O_PATH one), opened for reading.
Fd openFolder(int folder) { return Fd(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// `name` in `folder` opened with `flags`, never following a link nor waiting for a pipe's other end
// or a device.
Fd openIn(int folder, const std::string &name, int flags, mode_t mode = 0) {
  return Fd(
      openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
}

bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

bool isSameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Gives the object behind `fd` the permission bits `mode`, unless it has them already (so that a
// user who does not own a shared file or folder that is already right can still save).
bool ensureMode(int fd, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode) return true;
  return fchmod(fd, mode) == 0;
}

// The most one write hands the kernel. A larger write lets it take page-cache blocks of 2 MiB,
// and zeroing those as they are allocated took up to ten times the copy itself (50 MB: 13 ms in
// one save, 140 ms in the next); in blocks of 1 MiB the write costs the copy.
constexpr size_t kMaxWrite = size_t(1) << 20;

// The most text a settings file holds.
constexpr size_t kMaxText = static_cast<size_t>(KvarSettings::kMaxFileBytes);

bool writeAll(int fd, const char *data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, std::min(size, kMaxWrite), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool syncData(int fd) {
  while (fdatasync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// ---- Following a path ----

constexpr int kMaxLinks = 40;

// Whether users other than this one may create names in the folder described by `folder`.
bool othersMayWrite(const struct stat &folder) {
  const uid_t me = geteuid();
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != me && folder.st_uid != 0);
}

// Puts the elements of `text` on `pending`, the first one last (pending.back() is the next one).
void pushElements(const std::string &text, std::vector<std::string> &pending) {
  std::vector<std::string> elements;
  for (std::string::size_type start = 0; start <= text.size();) {
    std::string::size_type slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) elements.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

// Stands among the pending elements after those of a link's target when what the link leads to
// must belong to this user: an element no path holds.
const std::string kOwnerCheck;

// The target of the link opened (O_PATH) as `link`, whose status is `st`. False with errno set.
bool readLink(int link, const struct stat &st, std::string &target) {
  for (size_t room = static_cast<size_t>(st.st_size) + 1;; room *= 2) {
    target.resize(room);
    const ssize_t n = readlinkat(link, "", &target[0], room);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < room) {
      target.resize(static_cast<size_t>(n));
      if (target.empty()) errno = ENOENT;
      return !target.empty();
    }
  }
}

Fd openRoot(bool absolute) {
  return Fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Replaces the descriptor `held` by `next`.
void replaceFd(int &held, Fd next) {
  Fd(held).reset();
  held = next.release();
}

// Makes the folder `name` in the folder `folder` with mode 01777, so that every user can reach and
// replace a shared store's file there, as its definition below says. True once it is in place;
// false with errno (EEXIST: something is at the name).
bool makeOpenFolder(int folder, const std::string &name, mode_t mode);

}  // namespace

Place::~Place() {
  Fd(mFolder).reset();
  Fd(mPathFolder).reset();
}

bool Place::follow(const std::string &path) {
  mPath = localisedPath(path);
  mExists = mComplete = mThroughLink = mPastOwnName = false;
  replaceFd(mPathFolder, Fd());
  mPending.clear();
  mLinks = 0;
  if (mPath.empty() || mPath.back() == '/') {
    errno = mPath.empty() ? ENOENT : EISDIR;
    return false;
  }
  replaceFd(mFolder, openRoot(mPath[0] == '/'));
  if (mFolder < 0) return false;
  pushElements(mPath, mPending);
  return walk();
}

bool Place::walk() {
  const uid_t me = geteuid();
  // Whether only owner checks are left: the element taken is the last one.
  const auto last = [this] {
    return std::all_of(mPending.begin(), mPending.end(),
                       [](const std::string &e) { return e.empty(); });
  };
  while (!mPending.empty()) {
    const std::string element = mPending.back();
    mPending.pop_back();
    // The path's own last element is the first one that leaves nothing below it to walk.
    const bool ownName = mPending.empty() && !mPastOwnName;
    mPastOwnName = mPastOwnName || ownName;
    struct stat st;
    if (element.empty()) {  // what a link led to: a folder, here
      if (fstat(mFolder, &st) != 0) return false;
      if (st.st_uid != me) return (errno = EACCES), false;
      continue;
    }
    if (element == ".") continue;
    const char *name = element.c_str();
    if (element == "..") {
      // The real parent, as the kernel takes it: links already followed are not walked back.
    } else if (fstatat(mFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      mName = element;
      mComplete = last();
      return true;
    } else if (S_ISLNK(st.st_mode)) {
      if (++mLinks > kMaxLinks) return (errno = ELOOP), false;
      struct stat folder;
      if (fstat(mFolder, &folder) != 0) return false;
      // The link itself, held, so that the one checked is the one read.
      Fd link(openat(mFolder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!link || fstat(link.get(), &st) != 0) return false;
      if (!S_ISLNK(st.st_mode)) {  // replaced meanwhile: look again
        mPending.push_back(element);
        mPastOwnName = mPastOwnName && !ownName;
        continue;
      }
      const bool checked = othersMayWrite(folder);
      if (checked && st.st_uid != me) return (errno = EACCES), false;
      std::string target;
      if (!readLink(link.get(), st, target)) return false;
      if (ownName) {
        replaceFd(mPathFolder, Fd(fcntl(mFolder, F_DUPFD_CLOEXEC, 0)));
        if (mPathFolder < 0) return false;
      }
      if (target[0] == '/') {
        replaceFd(mFolder, openRoot(true));
        if (mFolder < 0) return false;
      }
      if (checked) mPending.push_back(kOwnerCheck);
      pushElements(target, mPending);
      mThroughLink = true;
      continue;
    } else if (last()) {
      // What the links on the way led to, checked now that it is reached.
      if (!mPending.empty() && st.st_uid != me) return (errno = EACCES), false;
      mPending.clear();
      mName = element;
      mExists = mComplete = true;
      mFound = st;
      return true;
    }
    Fd next(openat(mFolder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    replaceFd(mFolder, std::move(next));
  }
  errno = EISDIR;  // the path ends in a folder ("." or "..")
  return false;
}

bool Place::look(struct stat &st) const {
  return fstatat(mFolder, mName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Place::makeFolders(mode_t mode, bool everyone) {
  // Each round makes one folder, or finds it made by somebody else meanwhile; a folder removed as
  // often as it is made ends the rounds.
  for (int round = 0; !mComplete; ++round) {
    if (round > 4096) return (errno = ENOENT), false;
    const bool made = everyone ? makeOpenFolder(mFolder, mName, mode)
                               : mkdirat(mFolder, mName.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return false;
    mPending.push_back(mName);
    if (!walk()) return false;
  }
  return true;
}

bool Place::mayWrite(const struct stat &st, bool shared) const {
  if (st.st_uid == geteuid()) return true;
  struct stat folder;
  if (fstat(mFolder, &folder) != 0) return false;
  if (!othersMayWrite(folder)) return true;
  const bool regular = S_ISREG(st.st_mode);
  const bool hardLink = regular && st.st_nlink > 1;
  const bool planted = st.st_uid != folder.st_uid && (!regular || !shared);
  if (!hardLink && !planted) return true;
  errno = EACCES;
  return false;
}

namespace {

// ---- The hold's locks ----

// Sets a lock of `type` (F_WRLCK needs `fd` open for writing, F_RDLCK for reading, F_UNLCK gives
// it back) on the byte `at` of `fd`, waiting for it without limit when `wait` is true. False with
// errno set (EAGAIN, or EACCES, when another lock is in the way and `wait` is false).
bool lockByte(int fd, short type, off_t at, bool wait) {
  struct flock lock = kvarutil_internal::one_byte(type, at);
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0)
    if (errno != EINTR) return false;
  return true;
}

using Clock = std::chrono::steady_clock;

// When a wait of `microseconds` (at most INT_MAX, as for the named lock) that starts now ends; 0 or
// less: never.
Clock::time_point deadlineAfter(int64_t microseconds) {
  return microseconds > 0
             ? Clock::now() + std::chrono::microseconds(std::min<int64_t>(microseconds, INT_MAX))
             : Clock::time_point::max();
}

using kvarutil_internal::Backoff;

// Sets a lock of `type` on the byte `at` of `fd` as lockByte() does, waiting for it until
// `deadline` at most: false with errno ETIMEDOUT when it is still taken then.
bool lockByteUntil(int fd, short type, off_t at, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return lockByte(fd, type, at, true);
  for (Backoff backoff;; backoff.pause()) {
    if (lockByte(fd, type, at, false)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

// Whether somebody holds a write lock on the byte `at` of the file of `fd`: asked for a read lock,
// the kernel names a conflicting lock only when it is a write lock.
bool isWriteLocked(int fd, off_t at) {
  struct flock lock = kvarutil_internal::one_byte(F_RDLCK, at);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Reads the first `size` bytes of the file `fd` (from its start, whatever its offset) into `out`,
// but stops after the first NUL, which ends a settings file's text for the parser: that is all of
// it a read uses, however large a hole follows. False with errno set when a read fails.
bool readUpToNul(int fd, size_t size, std::string &out) {
  out.clear();
  while (out.size() < size) {
    // Each piece goes straight to the end of `out`, which is cut back to what was read.
    const size_t at = out.size();
    out.resize(at + std::min(size - at, kMaxWrite));
    const ssize_t n = pread(fd, &out[at], out.size() - at, static_cast<off_t>(at));
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const void *nul = std::memchr(&out[at], '\0', got);
    out.resize(at + (nul != nullptr ? static_cast<const char *>(nul) - &out[at] + 1 : got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || nul != nullptr) break;
  }
  return true;
}

bool isReadable(int fd) { return (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY; }

// Takes the byte `at` of `fd` (open for writing) exclusively. A write lock there, which only a user
// who may write the file can hold, is waited for until `deadline` (Clock::time_point::max(): without
// limit), by asking for a read lock, which nothing but a write lock keeps waiting. While only read
// locks are in the way, which none of the library's processes hold there for long and anybody who
// may read the file can hold for good, it tries again in growing steps and gives up once they have
// been in the way for kReadersWaitMs: false with errno EAGAIN then, with ETIMEDOUT when a write
// lock is still in the way at `deadline`, or with errno on another failure.
bool lockByteOfWriters(int fd, off_t at, Clock::time_point deadline) {
  const bool reads = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  Clock::time_point readersSince{};
  for (Backoff backoff;;) {
    if (lockByte(fd, F_WRLCK, at, false)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (isWriteLocked(fd, at)) {
      readersSince = Clock::time_point{};
      if (reads && lockByteUntil(fd, F_RDLCK, at, deadline)) {
        lockByte(fd, F_UNLCK, at, false);
        backoff.restart();
        continue;
      }
      if (errno == ETIMEDOUT || Clock::now() >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
    } else if (readersSince == Clock::time_point{}) {
      readersSince = Clock::now();
    } else if (Clock::now() - readersSince >= std::chrono::milliseconds(kReadersWaitMs)) {
      errno = EAGAIN;
      return false;
    }
    backoff.pause();
  }
}

// Takes the reader's lock on `fd` (open for reading) as a reader takes it: behind a rewrite in
// place that waits for readers, by way of the rewrite's byte. False with errno (ETIMEDOUT at
// `deadline`; another failure, such as a file system without locks, leaves the read to its check
// for changes).
bool lockForReading(int fd, Clock::time_point deadline) {
  if (!lockByteUntil(fd, F_RDLCK, kRewriteByte, deadline)) return false;
  const bool locked = lockByteUntil(fd, F_RDLCK, kReaderByte, deadline);
  const int saved = errno;
  lockByte(fd, F_UNLCK, kRewriteByte, false);
  errno = saved;
  return locked;
}

// Whether `a` and `b`, two looks at one file, saw no write in between.
bool unchanged(const struct stat &a, const struct stat &b) {
  return isSameFile(a, b) && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether the file of `fd` begins with the rewrite's mark (or, shorter than it, with a part of it).
// False with errno set when the read fails.
bool readsMarked(int fd, bool &marked) {
  char first[kRewriteMarkSize];
  ssize_t n;
  do {
    n = pread(fd, first, sizeof first, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  marked = n > 0 && std::memcmp(first, kRewriteMark, static_cast<size_t>(n)) == 0;
  return true;
}

}  // namespace

// ---- The hold and the read ----

FileHold::~FileHold() { release(); }

void FileHold::release() {
  Fd(mFd).reset();
  mFd = -1;
  mReading = false;
}

void FileHold::keep(int fd) {
  release();
  mFd = fd;
  mFound = Found::kFile;
}

bool FileHold::take(const Place &place, int64_t waitMicroseconds) {
  return hold(place, waitMicroseconds, false);
}

bool FileHold::takeForReading(const Place &place, int64_t waitMicroseconds) {
  return hold(place, waitMicroseconds, true);
}

bool FileHold::hold(const Place &place, int64_t waitMicroseconds, bool forReading) {
  release();
  const Clock::time_point deadline = deadlineAfter(waitMicroseconds);
  for (;;) {
    struct stat st;
    if (!place.look(st)) {
      if (errno != ENOENT) return false;
      mFound = Found::kNoFile;
      return true;
    }
    mFound = Found::kNothingLocked;
    if (!S_ISREG(st.st_mode)) {
      errno = 0;  // no reason of the system's
      return true;
    }
    Fd fd;
    if (forReading) {
      fd = openIn(place.folder(), place.name(), O_RDONLY);
    } else {
      // Reading too, so that the save reads what it holds and a rewrite in place through this
      // descriptor can put the old content back.
      fd = openIn(place.folder(), place.name(), O_RDWR);
      if (!fd && errno == EACCES) fd = openIn(place.folder(), place.name(), O_WRONLY);
    }
    struct stat held;
    if (!fd) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // replaced meanwhile
      // A file this user may not open so: the named lock alone (errno says why; a save it could
      // not open fails anyway). Any other failure fails.
      return isPermissionError(errno);
    }
    if (fstat(fd.get(), &held) != 0) return false;
    if (!S_ISREG(held.st_mode)) continue;
    if (forReading) {
      if (!lockForReading(fd.get(), deadline) && errno == ETIMEDOUT) return false;
    } else if (!lockByteOfWriters(fd.get(), kSaverByte, deadline)) {
      // A reader holding on in the saver's way leaves the save to its named lock, after the wait.
      if (errno == ETIMEDOUT) return false;  // a live saver through another name holds on
      if (errno != EAGAIN) return true;
    }
    // The lock counts only on what the name leads to once it is held: a save may have put a new
    // file in place during the wait.
    struct stat now;
    if (!place.look(now)) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (isSameFile(now, held)) {
      keep(fd.release());
      mReading = forReading;
      return true;
    }
  }
}

bool FileHold::read(std::string &text, int64_t waitMicroseconds) {
  text.clear();
  if (mFound != Found::kFile) return (errno = EBADF), false;
  if (!isReadable(mFd)) return (errno = EACCES), false;
  const Clock::time_point deadline = deadlineAfter(waitMicroseconds);
  if (!mReading && !lockForReading(mFd, deadline) && errno == ETIMEDOUT) return false;
  mReading = true;
  Clock::time_point unsettledSince{};
  for (Backoff backoff;; backoff.pause()) {
    struct stat before, after;
    bool marked;
    // A larger text is read only as far as one byte beyond the limit, to find out.
    if (fstat(mFd, &before) != 0 ||
        !readUpToNul(mFd, std::min<uint64_t>(static_cast<uint64_t>(before.st_size), kMaxText + 1),
                     text) ||
        !readsMarked(mFd, marked) || fstat(mFd, &after) != 0)
      return false;
    const bool whole = unchanged(before, after);
    if (whole && !marked) {
      if (!text.empty() && text.back() == '\0') text.pop_back();
      if (text.size() <= kMaxText) return true;
      text.clear();
      return (errno = EFBIG), false;
    }
    // A rewrite in place that did not wait for this reader holds the rewrite's byte while it
    // writes (or, when a reader kept it from that byte, the saver's): it is waited for, and the
    // file read again. A mark that no live saver holds a byte for was left by a rewrite cut short;
    // a file that keeps changing without one is written by a program outside the library.
    if (isWriteLocked(mFd, kRewriteByte) || isWriteLocked(mFd, kSaverByte)) {
      unsettledSince = Clock::time_point{};
      if (!lockByteUntil(mFd, F_RDLCK, kRewriteByte, deadline)) return false;
      lockByte(mFd, F_UNLCK, kRewriteByte, false);
    } else if (whole) {
      text.clear();
      return (errno = EUCLEAN), false;
    } else if (unsettledSince == Clock::time_point{}) {
      unsettledSince = Clock::now();
    } else if (Clock::now() - unsettledSince >= std::chrono::milliseconds(kReadersWaitMs)) {
      text.clear();
      return (errno = EAGAIN), false;
    }
    if (Clock::now() >= deadline) {
      text.clear();
      return (errno = ETIMEDOUT), false;
    }
  }
}

namespace {

// ---- Temporary files ----

// The part of the name `name` that its temporaries' names carry: all of it, or as much as leaves
// room within the longest name a folder holds for the rest of a temporary's name (".", ".", 16 hex
// digits, ".tmp"), cut before a character rather than inside one.
std::string temporaryStem(const std::string &name) {
  constexpr size_t kMostStem = NAME_MAX - 22;
  size_t keep = std::min(name.size(), kMostStem);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep);
}

// Whether `entry` is a temporary file of the file `name`: "." stem "." hex digits ".tmp", the stem
// as temporaryStem() gives it.
bool isTemporaryOf(const char *entry, const std::string &name) {
  const std::string own = temporaryStem(name);
  const size_t length = std::strlen(entry), stem = own.size() + 2, suffix = 4;
  if (length <= stem + suffix || entry[0] != '.' ||
      std::strncmp(entry + 1, own.c_str(), own.size()) != 0 || entry[stem - 1] != '.' ||
      std::strcmp(entry + length - suffix, ".tmp") != 0)
    return false;
  for (size_t i = stem; i < length - suffix; ++i)
    if (std::strchr("0123456789abcdef", entry[i]) == nullptr) return false;
  return true;
}

// Removes the temporary files (and the empty temporary folders) of `name` in the folder `folderFd`
// (which may be an O_PATH descriptor) that no live saver holds.
void removeStaleTemporaries(int folderFd, const std::string &name) {
  Fd folder = openFolder(folderFd);
  DIR *dir = folder ? fdopendir(folder.get()) : nullptr;
  if (dir == nullptr) return;
  folder.release();  // the stream owns it now
  while (const dirent *entry = readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, name)) continue;
    Fd temp = openIn(dirfd(dir), entry->d_name, O_RDONLY);
    struct stat st;
    if (temp && fstat(temp.get(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
        flock(temp.get(), LOCK_EX | LOCK_NB) == 0)
      unlinkat(dirfd(dir), entry->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  closedir(dir);
}

// What createTemporary() makes.
enum class Kind { kFile, kFolder };

// Creates ".<stem>.<hex>.tmp" (temporaryStem()) in `folder`, exclusively, a file open for reading and writing or a
// folder open for reading, with the permission bits `mode` less the file-creation mask, and holds
// it with flock() for as long as `hold` lives, so that no save takes it for a dead saver's: `hold`
// is a descriptor of its own that only reads, or stays empty when the lock is on the returned one.
// A new one that cannot be held (a save removed it as nobody's before the lock was taken, or a
// call failed) is removed again and the next name tried. Returns its descriptor and its name in
// `tempName`, or an empty descriptor with errno as the creation left it.
Fd createTemporary(int folder, const std::string &name, Kind kind, mode_t mode,
                   std::string &tempName, Fd &hold) {
  static std::atomic<unsigned> counter{0};  // shared by the threads that save
  const int removal = kind == Kind::kFolder ? AT_REMOVEDIR : 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t mix = (static_cast<uint64_t>(getpid()) << 32) ^
                         static_cast<uint64_t>(now.tv_nsec) ^
                         (static_cast<uint64_t>(++counter) * 2654435761U);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(mix));
    tempName = "." + temporaryStem(name) + suffix;
    Fd fd;
    if (kind == Kind::kFile) {
      fd = openIn(folder, tempName, O_RDWR | O_CREAT | O_EXCL, mode);
    } else if (mkdirat(folder, tempName.c_str(), mode) == 0) {
      fd = openIn(folder, tempName, O_RDONLY | O_DIRECTORY);
      if (!fd) unlinkat(folder, tempName.c_str(), removal);
    }
    if (!fd) {
      if (errno != EEXIST) return fd;
      continue;
    }
    // Not blocking: in a folder others may write without the sticky bit, a pipe may have been
    // renamed over the new file.
    hold = openIn(folder, tempName, O_RDONLY);
    struct stat made, named;
    // A failed lock is the remover's, who removes the file; a lock taken after its removal is on a
    // file without the name.
    if (flock(hold ? hold.get() : fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        fstat(fd.get(), &made) == 0 &&
        fstatat(folder, tempName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        isSameFile(made, named))
      return fd;
    unlinkat(folder, tempName.c_str(), removal);
  }
  hold.reset();
  return Fd();
}

// Made complete under a temporary name and renamed into place only where nothing is: a save that
// fails or dies on the way leaves no folder at the name with narrower bits, only, after a death, an
// empty temporary folder nobody holds, which the next save that makes the folder removes. A file
// system that cannot rename without replacing has the folder made at its name and then opened.
bool makeOpenFolder(int folder, const std::string &name, mode_t mode) {
  removeStaleTemporaries(folder, name);
  std::string tempName;
  Fd hold;
  const Fd made = createTemporary(folder, name, Kind::kFolder, mode, tempName, hold);
  if (!made) return false;
  if (ensureMode(made.get(), kSharedFolderMode) &&
      renameat2(folder, tempName.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  const int error = errno;
  unlinkat(folder, tempName.c_str(), AT_REMOVEDIR);
  errno = error;
  if (error != EINVAL || mkdirat(folder, name.c_str(), mode) != 0) return false;
  const Fd in = openIn(folder, name, O_RDONLY | O_DIRECTORY);
  return in && ensureMode(in.get(), kSharedFolderMode);
}

// A temporary file that is removed again unless it was renamed into place. Its saver holds it with
// flock() on a descriptor of its own for as long as the object lives, so that no save takes it for
// a dead saver's; that descriptor only reads, so closing it after the rename tells a watcher of the
// folder nothing.
class TempFile {
 public:
  // `fd` and `hold` as createTemporary() gives them.
  TempFile(int folder, std::string name, Fd fd, Fd hold)
      : mFolder(folder), mName(std::move(name)), mFd(std::move(fd)), mHold(std::move(hold)) {}
  ~TempFile() {
    if (!mName.empty()) unlinkat(mFolder, mName.c_str(), 0);
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  int fd() const { return mFd.get(); }
  const std::string &name() const { return mName; }
  // Closes the descriptor that writes; false when the close reports a failed write.
  bool closeForWriting() {
    if (!mHold) return true;  // the only descriptor holds the lock: closed last
    return ::close(mFd.release()) == 0;
  }
  // The file is in place: keep it.
  void keep() { mName.clear(); }

 private:
  int mFolder;
  std::string mName;
  Fd mFd;
  Fd mHold;  // closed after the name is gone
};

// ---- Replacing and rewriting in place ----

// How replacing a file went.
enum class Replace { kDone, kFailed, kInPlace, kFoundAnotherFile };

// Renames `tempName` to `name` in `folder` only where no file of that name exists: kDone,
// kFoundAnotherFile when one does, kFailed (errno set) otherwise. A file system that cannot rename
// without replacing links the new name and removes the temporary one; one without links renames.
Replace renameIntoNoFile(int folder, const std::string &tempName, const std::string &name) {
  if (renameat2(folder, tempName.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return Replace::kDone;
  if (errno == EINVAL && linkat(folder, tempName.c_str(), folder, name.c_str(), 0) == 0) {
    unlinkat(folder, tempName.c_str(), 0);
    // A new name is nothing a watcher of the folder listens for: closed after writing once under
    // that name, the file tells it "written", as a rewrite in place does.
    openIn(folder, name, O_WRONLY).reset();
    return Replace::kDone;
  }
  if (errno == EPERM || errno == EOPNOTSUPP)
    return renameat(folder, tempName.c_str(), folder, name.c_str()) == 0 ? Replace::kDone
                                                                         : Replace::kFailed;
  return errno == EEXIST ? Replace::kFoundAnotherFile : Replace::kFailed;
}

// Whether a file of `size` bytes stays within the store's limit and this process's file-size
// limit. A write beyond the latter would send a signal that ends the process unless it is caught
// or ignored.
bool fitsSizeLimit(size_t size) {
  struct rlimit limit;
  if (size <= kMaxText && (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                           limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur))
    return true;
  errno = EFBIG;
  return false;
}

// Writes `text` into a new temporary file beside the file of `place` (described by `old`, or null
// when there is none), flushes it to disk, gives it the owner and mode of the file it replaces
// (none: the mode a file opened with "wb" gets; with `widen` 0666) and renames it over the file;
// where there was no file, only if none has appeared (kFoundAnotherFile otherwise). `hold` is
// given back once the new file is in place. kInPlace when this user may not do that here (a
// folder without write permission, a sticky folder and another user's file, an owner that cannot
// be kept, a file mounted in place); the temporary file is gone again unless it was renamed into
// place.
Replace replaceFile(const Place &place, const struct stat *old, bool widen, const Text &text,
                    FileHold &hold) {
  // Never wider than the file it replaces, so that nobody the old file kept out can read the new
  // content before its mode is set.
  const mode_t createMode = old != nullptr && !widen ? (old->st_mode & 0666) : 0666;
  std::string tempName;
  Fd tempHold;
  Fd fd =
      createTemporary(place.folder(), place.name(), Kind::kFile, createMode, tempName, tempHold);
  if (!fd) return isPermissionError(errno) ? Replace::kInPlace : Replace::kFailed;
  TempFile temp(place.folder(), tempName, std::move(fd), std::move(tempHold));
  struct stat own;
  if (fstat(temp.fd(), &own) != 0) return Replace::kFailed;
  if (old != nullptr && (own.st_uid != old->st_uid || own.st_gid != old->st_gid) &&
      fchown(temp.fd(), old->st_uid, old->st_gid) != 0)
    return Replace::kInPlace;
  const mode_t mode =
      widen ? kSharedFileMode : (old != nullptr ? old->st_mode : own.st_mode) & 07777;
  if (!ensureMode(temp.fd(), mode)) return Replace::kFailed;
  // Each piece goes to the file as it is made; after a failed write the rest is only passed over.
  off_t at = 0;
  bool written = true;
  int writeError = 0;
  text([&](const char *data, size_t size) {
    if (written &&
        (!fitsSizeLimit(static_cast<size_t>(at) + size) || !writeAll(temp.fd(), data, size, at))) {
      written = false;
      writeError = errno;
    }
    at += static_cast<off_t>(size);
  });
  if (!written) return (errno = writeError), Replace::kFailed;
  if (fsync(temp.fd()) != 0 || !temp.closeForWriting()) return Replace::kFailed;
  const int folder = place.folder();
  if (old == nullptr) {
    const Replace placed = renameIntoNoFile(folder, temp.name(), place.name());
    if (placed != Replace::kDone) return placed;
    temp.keep();
  } else if (renameat2(folder, temp.name().c_str(), folder, place.name().c_str(),
                       RENAME_EXCHANGE) == 0) {
    // The old file now has the temporary name, which the TempFile removes. The hold's descriptor
    // writes, and its last close tells a watcher of the folder "written" under the name the old
    // file has then: given back first, that is the temporary one.
    hold.release();
  } else if (errno == ENOENT) {
    return Replace::kFoundAnotherFile;  // removed meanwhile by a program outside the library
  } else if (errno == EINVAL &&
             renameat(folder, temp.name().c_str(), folder, place.name().c_str()) == 0) {
    temp.keep();  // a file system that cannot exchange two names
  } else {
    // EBUSY: the file is a mount point of its own, which only writing in place reaches.
    return isPermissionError(errno) || errno == EBUSY ? Replace::kInPlace : Replace::kFailed;
  }
  // Make the rename itself durable; the new content is in place whatever this gives.
  if (Fd opened = openFolder(folder)) fsync(opened.get());
  return Replace::kDone;
}

// Writes the rewrite's mark over the first bytes of the file `fd` and flushes it to disk.
bool writeMark(int fd) { return writeAll(fd, kRewriteMark, kRewriteMarkSize, 0) && syncData(fd); }

// Puts `content` into the file `fd`, which begins with the rewrite's mark and is `length` bytes
// long, behind the mark: the content after the mark's room, the cut to its length, then its first
// bytes over the mark, each step flushed to disk before the next.
bool putBehindMark(int fd, const std::string &content, off_t length) {
  const size_t size = content.size(), head = std::min(size, kRewriteMarkSize);
  return writeAll(fd, content.data() + head, size - head, static_cast<off_t>(head)) &&
         (static_cast<off_t>(size) >= length || ftruncate(fd, static_cast<off_t>(size)) == 0) &&
         syncData(fd) && writeAll(fd, content.data(), head, 0) && syncData(fd);
}

// Rewrites the regular file `fd` (of `oldSize` bytes) with `content` as the unit's opening says;
// with `canRestore` false (a file this user may not read) the old content cannot be put back.
bool rewriteRegular(int fd, off_t oldSize, bool canRestore, const std::string &content) {
  const size_t size = content.size(), before = static_cast<size_t>(oldSize);
  if (!fitsSizeLimit(std::max(size, kRewriteMarkSize))) return false;
  const bool reserved =
      size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
  if (!reserved && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  std::string old;
  if (canRestore && !readUpToNul(fd, before, old)) return false;
  // The file's length once it is marked and grown.
  const off_t length =
      std::max({oldSize, static_cast<off_t>(kRewriteMarkSize), static_cast<off_t>(size)});
  if (writeMark(fd) &&
      // Growth that could not be reserved goes first, so that a full disk shows before the
      // content changes.
      (reserved || size <= before ||
       writeAll(fd, content.data() + before, size - before, oldSize)) &&
      putBehindMark(fd, content, length))
    return true;
  const int saved = errno;
  // The old content goes back behind the mark (written again: the failure may have come after the
  // new first bytes replaced it) and the file is cut back to its old size; a cut that fails leaves
  // the rest of the new content after the old, and the save fails either way.
  if (canRestore && writeMark(fd) && putBehindMark(fd, old, length))
    static_cast<void>(ftruncate(fd, oldSize) == 0);
  errno = saved;
  return false;
}

// Rewrites the file of `place` (described by `st`, or null when there is none) where it is, once
// its readers are done, through the descriptor of `hold` when it holds the file; with `widen` it
// gets mode 0666. Where there was no file, it is made only if none has appeared meanwhile. A write
// lock on the rewrite's or the reader's byte is waited for as long as `waitMicroseconds` allows
// (as FileHold::take() takes it): kFailed with errno ETIMEDOUT, nothing written, when it is still
// there then.
Written rewriteInPlace(const Place &place, const struct stat *st, bool widen,
                       const std::string &content, FileHold &hold, int64_t waitMicroseconds) {
  if (st != nullptr && !S_ISREG(st->st_mode)) {
    // A device or the like: written as it is, never truncated, once it is known to be the one the
    // save looked at.
    Fd fd = openIn(place.folder(), place.name(), O_WRONLY);
    struct stat opened;
    if (!fd || fstat(fd.get(), &opened) != 0) return Written::kFailed;
    if (!isSameFile(opened, *st)) return Written::kFoundAnotherFile;
    if (fcntl(fd.get(), F_SETFL, 0) != 0) return Written::kFailed;
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Written::kFailed;
      done += static_cast<size_t>(n);
    }
    return Written::kDone;
  }
  // One descriptor for the hold and the rewrite, so that a watcher is told "written" once.
  int fd = hold.fileDescriptor();
  bool canRestore = fd < 0 || isReadable(fd);
  Fd own;
  if (fd < 0) {
    own =
        openIn(place.folder(), place.name(), O_RDWR | (st != nullptr ? 0 : O_CREAT | O_EXCL), 0666);
    if (!own && errno == EEXIST) return Written::kFoundAnotherFile;
    if (!own && errno == EACCES && st != nullptr) {
      // Writable but not readable: the old content cannot be kept.
      canRestore = false;
      own = openIn(place.folder(), place.name(), O_WRONLY);
    }
    fd = own.get();
  }
  struct stat now;
  if (fd < 0 || fstat(fd, &now) != 0) return Written::kFailed;
  if (st != nullptr && !isSameFile(now, *st)) return Written::kFoundAnotherFile;
  // Readers who come now wait behind the rewrite's byte; a reader that holds on past the wait sees
  // the file change and waits for that byte.
  const Clock::time_point deadline = deadlineAfter(waitMicroseconds);
  for (const off_t byte : {kRewriteByte, kReaderByte})
    if (!lockByteOfWriters(fd, byte, deadline) && errno == ETIMEDOUT) return Written::kFailed;
  return rewriteRegular(fd, now.st_size, canRestore, content) &&
                 (!widen || ensureMode(fd, kSharedFileMode))
             ? Written::kDone
             : Written::kFailed;
}

}  // namespace

// ---- The lock file and the whole write ----

std::string lockFileName(const Place &place) { return splitPath(place.path()).name + ".lock"; }

std::string pathInFolder(int folder, const std::string &name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

bool isLockFile(int folder, const std::string &name) {
  struct stat st;
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool prepareLockFile(int folder, const std::string &name) {
  removeStaleTemporaries(folder, name);
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(st.st_mode);
  std::string tempName;
  Fd hold;
  Fd fd = createTemporary(folder, name, Kind::kFile, kSharedFileMode, tempName, hold);
  if (!fd) return false;
  // Renamed into place, not linked: a lock file with a second name, even for a moment, is one
  // that KvarFileLock refuses to open.
  const Replace placed = fchmod(fd.get(), kSharedFileMode) == 0
                             ? renameIntoNoFile(folder, tempName, name)
                             : Replace::kFailed;
  if (placed != Replace::kDone) unlinkat(folder, tempName.c_str(), 0);
  const bool made = placed != Replace::kFailed;
  fd.reset();
  return made && isLockFile(folder, name);  // another process may have put something else there
}

Written write(const Place &place, bool shared, const Text &text, FileHold &hold,
              int64_t waitMicroseconds) {
  // What is at the name now, asked of the held file where there is one.
  struct stat st;
  const bool exists = place.look(st);
  if (!exists && errno != ENOENT) return Written::kFailed;
  switch (hold.found()) {
    case FileHold::Found::kFile: {
      struct stat held;
      if (!exists || fstat(hold.fileDescriptor(), &held) != 0 || !isSameFile(st, held))
        return Written::kFoundAnotherFile;
      st = held;
      break;
    }
    case FileHold::Found::kNoFile:
      if (exists) return Written::kFoundAnotherFile;
      break;
    case FileHold::Found::kNothingLocked:
      if (exists && S_ISLNK(st.st_mode)) return (errno = ELOOP), Written::kFailed;
      break;
  }
  if (exists && !place.mayWrite(st, shared)) return Written::kFailed;
  const struct stat *old = exists ? &st : nullptr;
  removeStaleTemporaries(place.folder(), place.name());
  // A file reached through a link keeps its mode, so that no link can make a private file public.
  const bool widen = shared && !place.throughLink();
  // Something other than a plain file, or a file with several names, is rewritten where it is, and
  // so is a file this process may not write: writing it in place fails, as it must.
  const bool inPlace =
      exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                 faccessat(place.folder(), place.name().c_str(), W_OK, AT_EACCESS) != 0);
  switch (inPlace ? Replace::kInPlace : replaceFile(place, old, widen, text, hold)) {
    case Replace::kDone: return Written::kDone;
    case Replace::kFailed: return Written::kFailed;
    case Replace::kFoundAnotherFile: return Written::kFoundAnotherFile;
    case Replace::kInPlace: break;
  }
  std::string content;
  bool fits = true;
  text([&content, &fits](const char *data, size_t size) {
    fits = fits && content.size() + size <= kMaxText;
    if (fits) content.append(data, size);
  });
  if (!fits) return (errno = EFBIG), Written::kFailed;
  return rewriteInPlace(place, old, widen, content, hold, waitMicroseconds);
}

}  // namespace kvarutil_settings_file

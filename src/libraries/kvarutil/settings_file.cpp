// SPDX-License-Identifier: MIT
// Saving one settings file, and what each step leaves behind when its saver dies or fails there.
//
// Locks. A save holds, in this order: the named lock of the file's base name (KvarSettings), for a
// shared store the whole-file lock of its lock file, and the FileHold of this unit, a flock() on
// the file itself (on the nearest existing folder while the file does not exist). Every process of
// the library takes them in this order, so they cannot deadlock, and the kernel drops the FileHold
// of a process that dies. A save replaces the file's inode, so a waiter may be given the lock of an
// inode that is no longer the file: after each wait the path is followed again, and the wait starts
// over on what it now leads to. Saves of one file through any of its names therefore never overlap.
// A read takes a shared flock() on the file the same way, checked again after its wait, so it never
// meets a rewrite in place: a read that waited on a file replaced meanwhile could otherwise read
// the new file while the next save rewrites it in place. The same holds for a reader that opens the
// file again by name under a lock it took: its lock counts only when checked on what the name leads
// to.
//
// Replacing (the usual way). The content goes into ".<name>.<hex>.tmp" beside the file, created
// exclusively and flock()ed by its saver for its whole life, written, fsync()ed, renamed over the
// file, and the folder is fsync()ed. A death or a failure before the rename leaves the old file
// and, after a death, a temporary file that nobody holds: the next save of the file removes it (a
// held one belongs to a live saver and stays). After the rename the new file is complete. A shared
// store's lock file is made the same way, complete under a held temporary name and then linked into
// place; a death there leaves a temporary file that the next shared save removes.
//
// Rewriting in place (a file with several names, a folder this user may not write, a mount point).
// Before a byte changes, the file-size limit is checked and the new size reserved with
// fallocate(FALLOC_FL_KEEP_SIZE), which allocates beyond the end without changing the size: a full
// disk, a quota or the limit fails with the old content intact. The old content is read, the new
// one written over it in one pass from the start, the file cut to its length and fsync()ed; should
// a write fail after all (an I/O error), the old content is put back. What remains: a death
// (SIGKILL, a crash, a power loss) between the first byte written and the cut leaves the file part
// new and part old. Where the file system cannot reserve without growing the file, the growth is
// written first, after the old end, and a death during that write leaves the old content followed
// by part of the new.
//
// Links. A save follows a symbolic link in a folder others may write only when the link and what
// it leads to belong to the saver, and writes a file with several names in such a folder only when
// it belongs to the saver, so that nobody can point another user's save at a file of their
// choosing. The path is followed one element at a time from descriptors, and the file is then
// reached only through the descriptor of its folder, so no link can be swapped in between the check
// and the use. In a sticky folder others may write, a file or pipe that neither the saver nor the
// folder's owner owns was put there by someone else: a save writes only a shared store's plain file
// there, never a private store's settings. A shared store's lock file is locked only when it is a
// plain file at its name, so that a link there makes no file at its target; the lock's open goes by
// path, so the lock file's own owner could still swap a link in between that check and the open,
// where the kernel's protected-links rule is off.
//
// The divisions of this file, in order: descriptors and path parts; following a path; the hold;
// temporary files; replacing and rewriting in place; the lock file and the whole write.
#include "kvarutil/settings_file_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvarutil/tpath.h"

namespace kvarutil_settings_file {

namespace {

// ---- Descriptors and path parts ----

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

// The folder of `path` as path_dirname() gives it: "." for a bare name, "/" for a name right below
// the root.
std::string folderOf(const std::string &path) {
  TPath folder = TPath(path.c_str()).dirName();
  if (!folder.isEmpty()) return folder.toUtf8();
  return !path.empty() && path[0] == '/' ? "/" : ".";
}

// The last element of `path` as path_basename() gives it, without the root's "/".
std::string nameOf(const std::string &path) {
  TStr name = TPath(path.c_str()).baseName();
  const char *text = name.isEmpty() ? "" : name.toUtf8();
  return text[0] == '/' ? text + 1 : text;
}

// The folder behind the descriptor `folder` (which may be an O_PATH one), opened for reading.
Fd openFolder(int folder) { return Fd(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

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

bool readAll(int fd, size_t size, std::string &out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, &out[done], size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

// ---- Following a path ----

// Where a path leads.
struct Place {
  Fd folder;                 // the folder that holds `name` (an O_PATH descriptor)
  std::string name;          // the last element reached; never a link
  bool exists = false;       // `st` describes it
  bool complete = false;     // false: `name` is a missing folder on the way
  bool throughLink = false;  // a symbolic link was followed
  struct stat st = {};
};

constexpr int kMaxLinks = 40;

// Whether users other than this one may create names in the folder described by `folder`.
bool othersMayWrite(const struct stat &folder) {
  const uid_t me = geteuid();
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != me && folder.st_uid != 0);
}

// Whether the link `name` (described by `link`) in `folder` may be followed.
bool mayFollowLink(int folder, const char *name, const struct stat &link) {
  struct stat st;
  if (fstat(folder, &st) != 0) return false;
  if (!othersMayWrite(st)) return true;
  if (link.st_uid != geteuid()) return false;
  if (fstatat(folder, name, &st, 0) != 0) return errno == ENOENT;  // dangling: the save creates it
  return st.st_uid == geteuid();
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

bool readLink(int folder, const char *name, const struct stat &link, std::string &target) {
  for (size_t room = static_cast<size_t>(link.st_size) + 1;; room *= 2) {
    target.resize(room);
    const ssize_t n = readlinkat(folder, name, &target[0], room);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < room) {
      target.resize(static_cast<size_t>(n));
      if (target.empty()) errno = ENOENT;
      return !target.empty();
    }
  }
}

// Whether the file of `place` may be written by a save of a `shared` store or not. A file with
// several names in a folder others may write is another user's hard link unless it belongs to this
// user. In a sticky folder that others may write, a file that belongs neither to this user nor to
// the folder's owner was put there by someone else (the kernel's protected-FIFO and protected-file
// rules): only a shared store's plain file, which is every user's, is written there.
bool mayWrite(const Place &place, bool shared) {
  struct stat folder;
  if (!place.exists || place.st.st_uid == geteuid()) return true;
  if (fstat(place.folder.get(), &folder) != 0) return false;
  const bool regular = S_ISREG(place.st.st_mode);
  const bool hardLink = regular && place.st.st_nlink > 1 && othersMayWrite(folder);
  const bool planted = (folder.st_mode & S_ISVTX) != 0 &&
                       (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                       place.st.st_uid != folder.st_uid && (!regular || !shared);
  if (!hardLink && !planted) return true;
  errno = EACCES;
  return false;
}

// Follows `path` element by element from descriptors, checking every link as mayFollow() says.
// False with errno set.
bool resolve(const std::string &path, Place &place) {
  if (path.empty() || path.back() == '/') {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  const auto openRoot = [](bool absolute) {
    return Fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  place.folder = openRoot(path[0] == '/');
  if (!place.folder) return false;
  std::vector<std::string> pending;
  pushElements(path, pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string element = pending.back();
    pending.pop_back();
    if (element == ".") continue;
    const char *name = element.c_str();
    struct stat st;
    if (element == "..") {
      // The real parent, as the kernel takes it: links already followed are not walked back.
    } else if (fstatat(place.folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      place.name = element;
      place.complete = pending.empty();
      return true;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
      }
      if (!mayFollowLink(place.folder.get(), name, st)) {
        errno = EACCES;
        return false;
      }
      if (!readLink(place.folder.get(), name, st, target)) return false;
      if (target[0] == '/' && !(place.folder = openRoot(true))) return false;
      pushElements(target, pending);
      place.throughLink = true;
      continue;
    } else if (pending.empty()) {
      place.name = element;
      place.exists = place.complete = true;
      place.st = st;
      return true;
    }
    Fd next(openat(place.folder.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    place.folder = std::move(next);
  }
  errno = EISDIR;  // the path ends in a folder ("." or "..")
  return false;
}

// ---- The hold ----

// What a hold of `place` locks: the file when it is a regular one, otherwise its folder.
bool holdsTheFile(const Place &place) { return place.exists && S_ISREG(place.st.st_mode); }

Fd openForHold(const Place &place) {
  if (holdsTheFile(place))
    return Fd(openat(place.folder.get(), place.name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return openFolder(place.folder.get());
}

// Whether `fd` is what a hold of `place` locks.
bool isHeldObject(int fd, const Place &place) {
  struct stat held, wanted;
  if (fstat(fd, &held) != 0) return false;
  if (holdsTheFile(place))
    wanted = place.st;
  else if (fstat(place.folder.get(), &wanted) != 0)
    return false;
  return held.st_dev == wanted.st_dev && held.st_ino == wanted.st_ino;
}

// ---- Temporary files ----

// Whether `entry` is a temporary file of the file `name`: "." name "." hex digits ".tmp".
bool isTemporaryOf(const char *entry, const std::string &name) {
  const size_t length = std::strlen(entry), stem = name.size() + 2, suffix = 4;
  if (length <= stem + suffix || entry[0] != '.' ||
      std::strncmp(entry + 1, name.c_str(), name.size()) != 0 || entry[stem - 1] != '.' ||
      std::strcmp(entry + length - suffix, ".tmp") != 0)
    return false;
  for (size_t i = stem; i < length - suffix; ++i)
    if (std::strchr("0123456789abcdef", entry[i]) == nullptr) return false;
  return true;
}

// Removes the temporary files of the file `name` in the folder `folderFd` (which may be an O_PATH
// descriptor) that no live saver holds.
void removeStaleTemporaries(int folderFd, const std::string &name) {
  Fd folder = openFolder(folderFd);
  DIR *dir = folder ? fdopendir(folder.get()) : nullptr;
  if (dir == nullptr) return;
  folder.release();  // the stream owns it now
  while (const dirent *entry = readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, name)) continue;
    Fd temp(openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (temp && fstat(temp.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        flock(temp.get(), LOCK_EX | LOCK_NB) == 0)
      unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// Creates ".<name>.<hex>.tmp" in `folder`, exclusively and with the permission bits `mode` less the
// file-creation mask. Returns its descriptor and its name in `tempName`, or an empty descriptor
// with errno as the creation left it.
Fd createTempFile(int folder, const std::string &name, mode_t mode, std::string &tempName) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long mix = (static_cast<unsigned long>(getpid()) << 32) ^
                              static_cast<unsigned long>(now.tv_nsec) ^
                              (static_cast<unsigned long>(++counter) * 2654435761UL);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016lx.tmp", mix);
    tempName = "." + name + suffix;
    Fd fd(
        openat(folder, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return Fd();
}

// A temporary file that is removed again unless it was renamed into place. Its saver holds it with
// flock() on a descriptor of its own for as long as the object lives, so that no save takes it for
// a dead saver's; that descriptor only reads, so closing it after the rename tells a watcher of the
// folder nothing.
class TempFile {
 public:
  TempFile(int folder, std::string name, Fd fd)
      : mFolder(folder), mName(std::move(name)), mFd(std::move(fd)) {
    mHold = Fd(openat(folder, mName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    flock(mHold ? mHold.get() : mFd.get(), LOCK_EX | LOCK_NB);  // new: nobody else holds it yet
  }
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
enum class Replace { kDone, kFailed, kInPlace };

// Writes `content` into a new temporary file beside the file of `place`, flushes it to disk, gives
// it the owner and mode of the file it replaces (none: the mode a file opened with "wb" gets; with
// `widen` 0666) and renames it over the file. kInPlace when this user may not do that here (a
// folder without write permission, a sticky folder and another user's file, an owner that cannot be
// kept, a file mounted in place); the temporary file is gone again unless it was renamed into
// place.
Replace replaceFile(const Place &place, bool widen, const std::string &content) {
  const struct stat *old = place.exists ? &place.st : nullptr;
  // Never wider than the file it replaces, so that nobody the old file kept out can read the new
  // content before its mode is set.
  const mode_t createMode = old != nullptr && !widen ? (old->st_mode & 0666) : 0666;
  std::string tempName;
  Fd fd = createTempFile(place.folder.get(), place.name, createMode, tempName);
  if (!fd) return isPermissionError(errno) ? Replace::kInPlace : Replace::kFailed;
  TempFile temp(place.folder.get(), tempName, std::move(fd));
  struct stat own;
  if (fstat(temp.fd(), &own) != 0) return Replace::kFailed;
  if (old != nullptr && (own.st_uid != old->st_uid || own.st_gid != old->st_gid) &&
      fchown(temp.fd(), old->st_uid, old->st_gid) != 0)
    return Replace::kInPlace;
  const mode_t mode =
      widen ? kSharedFileMode : (old != nullptr ? old->st_mode : own.st_mode) & 07777;
  if (!ensureMode(temp.fd(), mode)) return Replace::kFailed;
  if (!writeAll(temp.fd(), content.data(), content.size(), 0) || fsync(temp.fd()) != 0 ||
      !temp.closeForWriting())
    return Replace::kFailed;
  // EBUSY: the file is a mount point of its own, which only writing in place reaches.
  if (renameat(place.folder.get(), temp.name().c_str(), place.folder.get(), place.name.c_str()) !=
      0)
    return isPermissionError(errno) || errno == EBUSY ? Replace::kInPlace : Replace::kFailed;
  temp.keep();
  // Make the rename itself durable; the new content is in place whatever this gives.
  if (Fd folder = openFolder(place.folder.get())) fsync(folder.get());
  return Replace::kDone;
}

// Whether a file of `size` bytes stays within this process's file-size limit.
bool fitsSizeLimit(size_t size) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      size <= limit.rlim_cur)
    return true;
  errno = EFBIG;
  return false;
}

// Rewrites the regular file `fd` (of `oldSize` bytes) with `content` as the unit's opening says.
bool rewriteRegular(int fd, off_t oldSize, bool canRestore, const std::string &content) {
  const size_t size = content.size(), before = static_cast<size_t>(oldSize);
  if (!fitsSizeLimit(size)) return false;
  bool grown = false;  // the growth is written already
  if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    if (size > before) {
      if (!writeAll(fd, content.data() + before, size - before, oldSize)) {
        const int saved = errno;
        if (ftruncate(fd, oldSize) == 0) errno = saved;
        return false;
      }
      grown = true;
    }
  }
  std::string old;
  if (canRestore && !readAll(fd, before, old)) {
    const int saved = errno;
    if (grown && ftruncate(fd, oldSize) == 0) errno = saved;
    return false;
  }
  if (writeAll(fd, content.data(), grown ? before : size, 0) &&
      (size >= before || ftruncate(fd, static_cast<off_t>(size)) == 0) && fdatasync(fd) == 0)
    return true;
  const int saved = errno;
  if (canRestore && writeAll(fd, old.data(), old.size(), 0) && ftruncate(fd, oldSize) == 0)
    fdatasync(fd);
  errno = saved;
  return false;
}

// Rewrites the file of `place` where it is; with `widen` it gets mode 0666.
bool rewriteInPlace(const Place &place, bool widen, const std::string &content) {
  const int folder = place.folder.get();
  const char *name = place.name.c_str();
  if (place.exists && !S_ISREG(place.st.st_mode)) {
    // A device or the like: written as it is, never truncated.
    Fd fd(openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fcntl(fd.get(), F_SETFL, 0) != 0) return false;
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool canRestore = true;
  Fd fd(openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd && errno == EACCES &&
      place.exists) {  // writable but not readable: the old content cannot be kept
    canRestore = false;
    fd = Fd(openat(folder, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  if (!rewriteRegular(fd.get(), st.st_size, canRestore, content)) return false;
  return !widen || ensureMode(fd.get(), kSharedFileMode);
}

}  // namespace

// ---- The lock file and the whole write ----

bool mayFollow(const std::string &path, bool shared) {
  Place place;
  return resolve(path, place) && mayWrite(place, shared);
}

FileHold::~FileHold() { Fd(mFd).reset(); }

bool FileHold::take(const std::string &path) {
  for (;;) {
    Place place;
    if (!resolve(path, place)) return false;
    Fd fd = openForHold(place);
    if (!fd) return true;  // nothing this user can lock: the named lock alone
    while (flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return true;
    Place now;
    if (resolve(path, now) && isHeldObject(fd.get(), now)) {
      mFd = fd.release();
      return true;
    }
  }
}

void FileHold::takeForReading(const std::string &path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st, now;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    while (flock(fd.get(), LOCK_SH) != 0)
      if (errno != EINTR) return;
    // A save may have put a new file in place during the wait, which a later save may be rewriting
    // in place now: the lock counts only on what the path leads to once it is held.
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      Fd(mFd).reset();
      mFd = fd.release();
      return;
    }
  }
}

bool isLockFile(const std::string &lockPath) {
  struct stat st;
  const Fd folder(::open(folderOf(lockPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return folder && fstatat(folder.get(), nameOf(lockPath).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

bool prepareLockFile(const std::string &lockPath) {
  const Fd folder(::open(folderOf(lockPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const std::string name = nameOf(lockPath);
  removeStaleTemporaries(folder.get(), name);
  struct stat st;
  if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(st.st_mode);
  std::string tempName;
  Fd fd = createTempFile(folder.get(), name, kSharedFileMode, tempName);
  if (!fd) return false;
  flock(fd.get(),
        LOCK_EX | LOCK_NB);  // held while it lives, so that no save takes it for a dead saver's
  bool made = fchmod(fd.get(), kSharedFileMode) == 0;
  if (made)
    made = linkat(folder.get(), tempName.c_str(), folder.get(), name.c_str(), 0) == 0 ||
           errno == EEXIST;
  unlinkat(folder.get(), tempName.c_str(), 0);
  fd.reset();
  return made &&
         isLockFile(lockPath);  // another process may have put something else there meanwhile
}

bool write(const std::string &path, bool shared, const std::string &content) {
  Place place;
  if (!resolve(path, place) || !mayWrite(place, shared)) return false;
  if (!place.complete) {
    errno = ENOENT;
    return false;
  }
  const struct stat &st = place.st;
  removeStaleTemporaries(place.folder.get(), place.name);
  // A file reached through a link keeps its mode, so that no link can make a private file public.
  const bool widen = shared && !place.throughLink;
  // Something other than a plain file, or a file with several names, is rewritten where it is, and
  // so is a file this process may not write: writing it in place fails, as it must.
  const bool inPlace =
      place.exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1 ||
                       faccessat(place.folder.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0);
  const Replace replaced = inPlace ? Replace::kInPlace : replaceFile(place, widen, content);
  if (replaced == Replace::kFailed) return false;
  return replaced == Replace::kDone || rewriteInPlace(place, widen, content);
}

bool openFolderToEveryone(const std::string &path) {
  Place place;
  if (!resolve(path, place)) return false;
  Fd folder = openFolder(place.folder.get());
  return folder && ensureMode(folder.get(), kSharedFolderMode);
}

}  // namespace kvarutil_settings_file

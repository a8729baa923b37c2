// The divisions of this file, in order: path parts and file helpers; temporary files; replacing a
// file and the in-place fallback; the lock file and the whole write.
#include "kvarutil/settings_file_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "kvarutil/tpath.h"

namespace kvarutil_settings_file {

namespace {

// ---- Path parts and file helpers ----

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

struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Writes `content` into `fp` and flushes it: false when any of it could not be written.
bool writeContent(FILE *fp, const std::string &content) {
  return std::fwrite(content.data(), 1, content.size(), fp) == content.size() && std::fflush(fp) == 0 && !std::ferror(fp);
}

bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

// Gives the object behind `fd` the permission bits `mode`, unless it has them already (so that a
// user who does not own a shared file or folder that is already right can still save).
bool ensureMode(int fd, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode) return true;
  return fchmod(fd, mode) == 0;
}

// ---- Temporary files ----

// Creates a new file beside `target`, named ".<name>.<random>.tmp", exclusively and with the
// permission bits `mode` less the file-creation mask (0666: what a file opened with "wb" gets).
// Returns its descriptor and its path in `tempPath`, or -1 with errno as the creation left it.
int createTempFile(const std::string &target, std::string &tempPath, mode_t mode = 0666) {
  static unsigned counter = 0;
  const std::string stem = folderOf(target) + "/." + nameOf(target) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = (static_cast<unsigned long>(getpid()) << 32) ^ static_cast<unsigned long>(now.tv_nsec) ^
                        (static_cast<unsigned long>(++counter) * 2654435761UL);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%lx.tmp", mix);
    tempPath = stem + suffix;
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::string path, int fd) : mPath(std::move(path)), mFd(fd) {}
  ~TempFile() {
    if (mFd >= 0) ::close(mFd);
    if (!mPath.empty()) unlink(mPath.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  const std::string &path() const { return mPath; }
  // The descriptor now belongs to a stream.
  void releaseFd() { mFd = -1; }
  // The file is in place: keep it.
  void keep() { mPath.clear(); }

 private:
  std::string mPath;
  int mFd;
};

// ---- Replacing a file and the in-place fallback ----

// How replacing a file went.
enum class Replace { kDone, kFailed, kInPlace };

// Prints into a new temporary file beside `realPath`, flushes it to disk, gives it the owner and
// mode of the file it replaces (`old`, null when there is none: then the mode a file opened with
// "wb" gets; a shared store's file 0666) and renames it over `realPath`. kInPlace when this user may
// not do that here (a folder without write permission, a sticky folder and another user's file, an
// owner that cannot be kept, a file mounted in place); the temporary file is gone again unless it
// was renamed into place.
Replace replaceFile(const std::string &realPath, const struct stat *old, bool shared, const std::string &content) {
  std::string tempPath;
  // Never wider than the file it replaces, so that nobody the old file kept out can read the new
  // content before its mode is set.
  const mode_t createMode = old != nullptr && !shared ? (old->st_mode & 0666) : 0666;
  int fd = createTempFile(realPath, tempPath, createMode);
  if (fd < 0) return isPermissionError(errno) ? Replace::kInPlace : Replace::kFailed;
  TempFile temp(tempPath, fd);
  struct stat own;
  if (fstat(fd, &own) != 0) return Replace::kFailed;
  if (old != nullptr && (own.st_uid != old->st_uid || own.st_gid != old->st_gid) &&
      fchown(fd, old->st_uid, old->st_gid) != 0)
    return Replace::kInPlace;
  const mode_t mode = shared ? kSharedFileMode : (old != nullptr ? old->st_mode : own.st_mode) & 07777;
  if (!ensureMode(fd, mode)) return Replace::kFailed;
  FilePtr fp(fdopen(fd, "wb"));
  if (!fp) return Replace::kFailed;
  temp.releaseFd();
  if (!writeContent(fp.get(), content) || fsync(fileno(fp.get())) != 0 || std::fclose(fp.release()) != 0) return Replace::kFailed;
  // EBUSY: the file is a mount point of its own, which only writing in place reaches.
  if (rename(temp.path().c_str(), realPath.c_str()) != 0)
    return isPermissionError(errno) || errno == EBUSY ? Replace::kInPlace : Replace::kFailed;
  temp.keep();
  // Make the rename itself durable; the new content is in place whatever this gives.
  int folderFd = ::open(folderOf(realPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    ::close(folderFd);
  }
  return Replace::kDone;
}

// Prints over the file itself (created or truncated); a shared store's file gets mode 0666.
bool rewriteInPlace(const std::string &path, bool shared, const std::string &content) {
  FilePtr fp(std::fopen(path.c_str(), "wbe"));
  if (!fp) return false;
  bool ok = writeContent(fp.get(), content);
  if (ok && shared) ok = ensureMode(fileno(fp.get()), kSharedFileMode);
  if (std::fclose(fp.release()) != 0) ok = false;
  return ok;
}

// Gives a shared store's folder mode 01777 through its descriptor.
bool widenFolder(const std::string &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool widened = ensureMode(fd, kSharedFolderMode);
  ::close(fd);
  return widened;
}

}  // namespace

// ---- The lock file and the whole write ----

bool prepareLockFile(const std::string &lockPath) {
  struct stat st;
  if (stat(lockPath.c_str(), &st) == 0) return true;
  std::string tempPath;
  int fd = createTempFile(lockPath, tempPath);
  if (fd < 0) return false;
  bool made = fchmod(fd, kSharedFileMode) == 0;
  ::close(fd);
  if (made) made = link(tempPath.c_str(), lockPath.c_str()) == 0 || errno == EEXIST;
  unlink(tempPath.c_str());
  return made;
}

bool write(const std::string &path, bool shared, const std::string &content) {
  // Replace the file the path leads to; a link stays a link.
  std::string realPath = path;
  bool inPlace = false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char *resolved = realpath(path.c_str(), nullptr)) {
      realPath = resolved;
      std::free(resolved);
    } else {
      inPlace = true;  // a dangling link: writing creates its target
    }
  }
  const bool exists = stat(realPath.c_str(), &st) == 0;
  // Something other than a plain file, or a file with several names, is rewritten where it is.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) inPlace = true;
  // A file this process may not write is not replaced either: writing it in place fails, as it must.
  if (exists && faccessat(AT_FDCWD, realPath.c_str(), W_OK, AT_EACCESS) != 0) inPlace = true;

  const Replace replaced = inPlace ? Replace::kInPlace : replaceFile(realPath, exists ? &st : nullptr, shared, content);
  if (replaced == Replace::kFailed) return false;
  if (replaced == Replace::kInPlace && !rewriteInPlace(path, shared, content)) return false;
  return !shared || widenFolder(folderOf(path));
}

}  // namespace kvarutil_settings_file

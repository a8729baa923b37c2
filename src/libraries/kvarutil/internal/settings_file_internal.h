// SPDX-License-Identifier: MIT
/// \file
/// The file side of the settings store: where a path leads, followed once into descriptors that the
/// save then asks; the hold on the file itself that excludes the saves of one file through all its
/// names; reading a held file so that no rewrite in place is ever read half done; writing a
/// settings file so that no failure damages it; file modes of a shared store; and the lock file
/// beside a shared store's file. The document side (what is printed) stays with KvarSettings. Not
/// installed.
#ifndef KVARUTIL_SETTINGS_FILE_INTERNAL_H
#define KVARUTIL_SETTINGS_FILE_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvarutil_settings_file {

/// A shared store's file and folder modes, and the mode of folders a save makes.
constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kSharedFolderMode = 01777;
constexpr mode_t kFolderMode = 0770;

/// The first bytes of a file rewritten in place while the rewrite is under way: written before any
/// byte of the old content changes and replaced by the new content's own first bytes last, so that
/// a rewrite cut short leaves a file that no parser takes for settings and every read names.
constexpr char kRewriteMark[] = "\0rewriting in place\n";
constexpr size_t kRewriteMarkSize = sizeof kRewriteMark - 1;

/// The one path model of the settings files (the store's and the watcher's): a path is the text the
/// library's path functions give the kernel, its separators localised ("\\" becomes "/"), and it
/// splits at its last "/" as the kernel splits it.
std::string localisedPath(const std::string &path);

/// The folder ("." for a bare name, "/" for a name right below the root) and the last element
/// (empty for a path ending in "/") of the localised `path`.
struct PathParts {
  std::string folder, name;
  bool operator==(const PathParts &other) const {
    return folder == other.folder && name == other.name;
  }
};
PathParts splitPath(const std::string &path);

/// Where a settings path leads, followed once. The path (after the library's localisation of its
/// separators) is followed one element at a time from descriptors, never through a symbolic link
/// that lies in a folder others may write (group or other write permission, or another user's
/// folder) unless the link belongs to this user and so does what it leads to, as the kernel's
/// protected-links rule demands. The folder that holds the last element is then held as a
/// descriptor, and everything after asks it, never the path again. Not copyable.
class Place {
 public:
  Place() = default;
  Place(const Place &) = delete;
  Place &operator=(const Place &) = delete;

  /// Follows `path`. True when it leads somewhere: to something at its last element, or to a name
  /// or folder on the way that is not there (only ENOENT means "not there"). False with errno set
  /// otherwise: EACCES for a link refused, ELOOP, ENOTDIR, EISDIR for a path that ends in a folder,
  /// or the failure of a call on the way (EIO, ESTALE and the like).
  bool follow(const std::string &path);

  /// The followed text, localised.
  const std::string &path() const { return mPath; }
  /// Something was at the last element when the path was followed; found() describes it.
  bool exists() const { return mExists; }
  /// Every folder on the way was there.
  bool complete() const { return mComplete; }
  /// A symbolic link was followed on the way.
  bool throughLink() const { return mThroughLink; }
  /// The folder that holds name() (an O_PATH descriptor, the place's), and the last element.
  int folder() const { return mFolder; }
  /// The folder that holds the path's own last element (an O_PATH descriptor, the place's): folder()
  /// unless that element is a symbolic link, which then leads elsewhere.
  int pathFolder() const { return mPathFolder >= 0 ? mPathFolder : mFolder; }
  const std::string &name() const { return mName; }
  const struct stat &found() const { return mFound; }

  /// A fresh look at name() in folder(), without following a link: true with `st` filled, false
  /// with errno (ENOENT: nothing there now).
  bool look(struct stat &st) const;

  /// Makes the folders on the way that are missing, with the permission bits `mode` less the
  /// file-creation mask or, with `everyone`, each one with mode 01777, so that every user can reach
  /// and replace a shared store's file (made under a temporary name and put in place complete, so
  /// that no failure leaves one narrower). Then complete(). False with errno.
  bool makeFolders(mode_t mode, bool everyone);

  /// Whether a save of a `shared` store or not may write the file described by `st` at name() (in
  /// folder()): in a folder others may write, another user's file with several names is refused
  /// (the protected-links rule), and a file or pipe that belongs neither to this user nor to the
  /// folder's owner is written only when it is a plain file and the store shared (the
  /// protected-regular and protected-FIFO rules, sticky folder or not). False with errno EACCES, or
  /// that of a failed look at the folder.
  bool mayWrite(const struct stat &st, bool shared) const;

  ~Place();

 private:
  // Walks the pending elements from the folder held now.
  bool walk();
  int mFolder = -1;
  int mPathFolder = -1;       // held once a link is met at the path's own last element
  bool mPastOwnName = false;  // the path's own last element has been walked
  std::string mPath, mName;
  bool mExists = false, mComplete = false, mThroughLink = false;
  struct stat mFound = {};
  std::vector<std::string> mPending;  // the elements still to walk, the next one last
  int mLinks = 0;
};

/// The kernel locks tied to the file a place leads to, so that saves of one file through any of
/// its names (symbolic or hard links, relative or absolute paths) exclude each other, and reads
/// never meet a rewrite in place. A saver's lock needs a descriptor open for writing, so a user who
/// may only read the file cannot hold up its saves; a reader's lock keeps out only a rewrite in
/// place, which waits for readers no longer than kReadersWaitMs and which read() therefore checks
/// for. Locks are given back when the object dies (and by the kernel when the process does).
class FileHold {
 public:
  /// What take() or takeForReading() found.
  enum class Found {
    kNothingLocked,  ///< something this user cannot lock: no regular file, or not openable
    kFile,           ///< the regular file, held through fileDescriptor()
    kNoFile          ///< nothing at the name
  };

  FileHold() = default;
  ~FileHold();
  FileHold(const FileHold &) = delete;
  FileHold &operator=(const FileHold &) = delete;

  /// Waits for the saver's lock on the regular file at `place`, without limit or, with
  /// `waitMicroseconds` above 0, for at most that long in all (as KvarSettings::setLockWait()
  /// says). After each wait it compares the file it locked (fstat of its descriptor) with a fresh
  /// look at the name in the held folder, and starts again on what is there now when they differ
  /// (a save replaced the file). True once held, and also with kNoFile or kNothingLocked (then
  /// nothing is held: no regular file, or one this user may not open for writing); false with
  /// errno ETIMEDOUT when another saver still held the file at the end of the wait, or that of a
  /// failed look or open.
  bool take(const Place &place, int64_t waitMicroseconds);

  /// A reader's lock on the regular file at `place`, waited for and checked as take() does, for a
  /// read that must not meet a save rewriting the file in place. True once held, or with kNoFile
  /// or kNothingLocked (nothing held: no regular file, or one this user may not read, errno
  /// EACCES); false with errno ETIMEDOUT when a rewrite in place still held the file at the end of
  /// the wait, or that of a failed look or open.
  bool takeForReading(const Place &place, int64_t waitMicroseconds);

  /// Reads the text of the held file, from its start up to its first NUL (which ends a settings
  /// file's text for the parser), under the reader's lock (taken first when the hold is a saver's).
  /// A rewrite in place that did not wait for this reader shows as the file changing during the
  /// read or as its mark, and is waited for, within the limit of `waitMicroseconds` as take()
  /// takes it. False with errno: EFBIG for a text larger than KvarSettings::kMaxFileBytes (not read
  /// beyond it), EUCLEAN for a file left marked by a rewrite in place that was cut short, EAGAIN
  /// for a file that another program keeps writing, EACCES for a file this user may not read,
  /// ETIMEDOUT, or a read's failure.
  bool read(std::string &text, int64_t waitMicroseconds);

  Found found() const { return mFound; }
  /// The held file's descriptor (open for writing, and for reading where this user may, after
  /// take(); for reading after takeForReading()), or -1. It stays the hold's.
  int fileDescriptor() const { return mFound == Found::kFile ? mFd : -1; }

  /// Gives the locks back now.
  void release();

 private:
  // Holds the file of `fd`, which is the hold's from now on.
  void keep(int fd);
  // The loop of take() and takeForReading().
  bool hold(const Place &place, int64_t waitMicroseconds, bool forReading);
  int mFd = -1;
  bool mReading = false;  // the reader's lock is held on mFd
  Found mFound = Found::kNothingLocked;
};

/// The bytes of a settings file whose fcntl() locks of the open file description the FileHold
/// takes: a saver's (exclusive); a reader's (shared; exclusive for a rewrite in place); a rewrite's
/// (exclusive for a rewrite in place from before it waits for the readers in, so that readers who
/// come later wait behind it: a reader takes it shared, then the reader's byte, then gives it
/// back). They lie beyond the end of any file, so they cover none of its content.
constexpr off_t kSaverByte = off_t(1) << 62;
constexpr off_t kReaderByte = kSaverByte + 1;
constexpr off_t kRewriteByte = kSaverByte + 2;

/// How long a rewrite in place waits for the readers of the file to finish before it writes all
/// the same: a read takes milliseconds, and anybody who may read the file can hold a reader's lock.
constexpr int kReadersWaitMs = 1000;

/// The name of the lock file of a shared store's file at `place`: the path's own last element and
/// ".lock", beside it in place.pathFolder(). The lock file is reached only through that held
/// folder, so that no folder renamed or link put on the way since the path was followed moves it.
std::string lockFileName(const Place &place);

/// A path that leads the kernel to `name` in the folder held as `folder` (which may be an O_PATH
/// descriptor), through this process's descriptors in /proc/self/fd, for an interface that takes a
/// path: the folder is not looked up again, whatever has been renamed since. Without the proc file
/// system mounted the path leads nowhere (ENOENT).
std::string pathInFolder(int folder, const std::string &name);

/// True when the lock file `name` of a shared store in the held folder `folder` is a plain file at
/// its name (not a link, a pipe or the like, which another user of the folder could have put there
/// to have the lock's open make or take a file of their choosing).
bool isLockFile(int folder, const std::string &name);

/// Makes sure the lock file `name` of a shared store is there in the held folder `folder` with mode
/// 0666, so that every user can open it. A new one is made complete under a temporary name, held
/// with flock() while it lives, and then renamed into place where none is, so that no user meets
/// it with narrower bits; the temporary files of the lock file that savers who died there left are
/// removed first. False when there is none afterwards, or when what is there is not one that
/// isLockFile() accepts.
bool prepareLockFile(int folder, const std::string &name);

/// How write() went.
enum class Written {
  kDone,
  kFailed,           ///< errno says why; the file keeps its old content
  kFoundAnotherFile  ///< the place no longer leads to what `hold` found: take the hold again
};

/// The text of a file to write, made on demand: each call hands the whole text to `put`, piece by
/// piece, in order, and gives the same text every time.
using Text = std::function<void(const std::function<void(const char *data, size_t size)> &put)>;

/// Writes `text` as the file at `place` (complete), under `hold`, taken on `place`. Where this user
/// may replace it, the text goes into a new temporary file in the same folder as it is made (no
/// copy of it is held), the file gets the owner and mode of the file it replaces (a new file the
/// mode of one opened with "wb"; a `shared` store's file 0666 unless it is reached through a
/// symbolic link), is flushed to disk and renamed over the file; a new file is put in place only
/// where no other has appeared meanwhile. Otherwise (a folder this user may not write, a sticky
/// folder and another user's file, an owner that cannot be kept, a file with several names, a
/// mount point) the file is rewritten where it is, once its readers are done (at most
/// kReadersWaitMs), behind its mark: the text is made in memory, the new size reserved, the mark
/// written, then the text after the mark's room, the file cut to its length and the text's first
/// bytes over the mark last; a failure on the way puts the old content back the same way. Before
/// it writes, a rewrite in place waits for a write lock that another process holds on the bytes
/// readers take as long as `waitMicroseconds` allows (as FileHold::take() takes it): kFailed with
/// errno ETIMEDOUT, nothing written, when it is still there then. `text`
/// is called once, or twice when the need to rewrite in place shows only after the text was
/// written beside the file, and not at all when nothing is written. A text larger than
/// KvarSettings::kMaxFileBytes fails with EFBIG. Temporary files of this file left by savers that
/// died are removed. kFoundAnotherFile, with nothing written, when the place
/// leads to a file other than the one `hold` found (or to one where there was none). The hold is
/// given back as soon as the new file is in place.
Written write(const Place &place, bool shared, const Text &text, FileHold &hold,
              int64_t waitMicroseconds);

}  // namespace kvarutil_settings_file

#endif

// SPDX-License-Identifier: MIT
/// \file
/// The file side of the settings store: following a path as a save may, the hold on the file itself
/// that excludes the saves of one file through all its names, writing a settings file so that no
/// failure damages it, file modes of a shared store, and the lock file beside a shared store's
/// file. The document side (what is printed) stays with KvarSettings. Not installed.
#ifndef KVARUTIL_SETTINGS_FILE_INTERNAL_H
#define KVARUTIL_SETTINGS_FILE_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kvarutil_settings_file {

/// A shared store's file and folder modes.
constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kSharedFolderMode = 01777;

/// True when a save of a `shared` store or not may follow `path`: every symbolic link on the way
/// that lies in a folder others may write (group or other write permission, or another user's
/// folder) belongs to this user, and so does what it leads to, and a file with several names in
/// such a folder belongs to this user, as the kernel's protected-links rules demand; in a sticky
/// folder that others may write, a file that belongs neither to this user nor to the folder's owner
/// is written only when it is a plain file and the store shared, as the kernel's protected-FIFO and
/// protected-file rules demand. Folders that do not exist yet are fine. Otherwise false with errno
/// set (EACCES for a link or a file refused, or the reason the path cannot be followed: ELOOP,
/// ENOTDIR, EISDIR for a folder).
bool mayFollow(const std::string &path, bool shared);

/// Reads the first `size` bytes of the file `fd` (from its start, whatever its offset) into `out`,
/// but stops after the first NUL, which ends a settings file's text for the parser: that is all of
/// it a read uses, however large a hole follows. False with errno set when a read fails.
bool readUpToNul(int fd, size_t size, std::string &out);

/// The kernel locks tied to the file a path leads to, so that saves of one file through any of its
/// names (symbolic or hard links, relative or absolute paths) exclude each other, and reads never
/// meet a rewrite in place. A saver's lock needs a descriptor open for writing, so a user who may
/// only read the file cannot hold up its saves; a reader's lock keeps out only a rewrite in place,
/// which waits for readers no longer than kReadersWaitMs. Locks are given back when the object dies
/// (and by the kernel when the process does).
class FileHold {
 public:
  FileHold() = default;
  ~FileHold();
  FileHold(const FileHold &) = delete;
  FileHold &operator=(const FileHold &) = delete;

  /// Follows `path` as mayFollow() does and waits for the saver's lock on the regular file there,
  /// without limit or, with `waitMicroseconds` above 0, for at most that long in all (as
  /// KvarSettings::setLockWait() says); after each wait it checks that the path still leads to what
  /// it locked (a save may have replaced the file) and starts again otherwise. When there is no
  /// file yet nothing is locked and write() creates it only where none has appeared meanwhile. True
  /// once held, and also when this user cannot open the file for writing or it is no regular file
  /// (nothing is held then); false with errno as mayFollow() sets it, or ETIMEDOUT when another
  /// saver still held the file at the end of the wait.
  bool take(const std::string &path, int64_t waitMicroseconds);

  /// A reader's lock on the regular file `path` leads to (followed as a read follows it), for a
  /// read that must not meet a save rewriting the file in place, waited for as take() waits;
  /// nothing is held when there is no such file or it cannot be opened. As take() does, it checks
  /// after each wait that the path still leads to what it locked (a save may have put a new file
  /// in place) and starts again otherwise. The read then reads through fileDescriptor(), since the
  /// name may lead to another file a moment later. False, with errno ETIMEDOUT and nothing held,
  /// only when a rewrite in place still held the file at the end of the wait.
  bool takeForReading(const std::string &path, int64_t waitMicroseconds);

  /// Whether the file described by `st` (with `exists` false: no file) is what take() found: the
  /// file it locked, or no file when there was none. True when take() locked nothing else.
  bool stillFinds(bool exists, const struct stat &st) const;

  /// The descriptor that holds the file take() locked (open for writing, and for reading where
  /// this user may read) or takeForReading() locked (open for reading at the file's start), or -1.
  /// It stays the hold's.
  int fileDescriptor() const { return mFound == Found::kFile ? mFd : -1; }

  /// Gives the lock back now.
  void release();

 private:
  enum class Found { kNothingLocked, kFile, kNoFile };
  // Holds the file `st` describes through `fd`, which is the hold's from now on.
  void keep(int fd, const struct stat &st);
  int mFd = -1;
  Found mFound = Found::kNothingLocked;
  dev_t mDev = 0;
  ino_t mIno = 0;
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

/// True when the lock file `lockPath` of a shared store is a plain file at its name (not a link, a
/// pipe or the like, which another user of the folder could have put there to have the lock's open
/// make or take a file of their choosing).
bool isLockFile(const std::string &lockPath);

/// Makes sure the lock file `lockPath` of a shared store exists with mode 0666, so that every user
/// can open it. A new one is made complete under a temporary name and then linked into place, so
/// that no user meets it with narrower bits, held with flock() while it lives; the temporary files
/// of the lock file that savers who died there left are removed first. False when there is none
/// afterwards, or when what is there is not one that isLockFile() accepts.
bool prepareLockFile(const std::string &lockPath);

/// How write() went.
enum class Written {
  kDone,
  kFailed,           ///< errno says why; the file keeps its old content
  kFoundAnotherFile  ///< the path no longer leads to what `hold` found: take the hold again
};

/// The text of a file to write, made on demand: each call hands the whole text to `put`, piece by
/// piece, in order, and gives the same text every time.
using Text = std::function<void(const std::function<void(const char *data, size_t size)> &put)>;

/// Writes `text` as the file `path` leads to (followed as mayFollow() does; its folder exists),
/// under `hold`, taken on `path`. Where this user may replace it, the text goes into a new
/// temporary file in the same folder as it is made (no copy of it is held), the file gets the owner
/// and mode of the file it replaces (a new file the mode of one opened with "wb"; a `shared`
/// store's file 0666 unless it is reached through a symbolic link), is flushed to disk and renamed
/// over the file; a new file is put in place only where no other has appeared meanwhile. Otherwise
/// (a folder this user may not write, a sticky folder and another user's file, an owner that cannot
/// be kept, a file with several names, a mount point) the file is rewritten where it is, once its
/// readers are done (at most kReadersWaitMs): the text is made in memory, the new size reserved,
/// then the text written in one pass and the file cut to its length; a failure on the way puts the
/// old content back. `text` is called once, or twice when the need to rewrite in place shows only
/// after the text was written beside the file, and not at all when nothing is written. Temporary
/// files of this file left by savers that died are removed. kFoundAnotherFile, with nothing
/// written, when the path leads to a file other than the one `hold` found (or to one where there
/// was none). The hold is given back as soon as the new file is in place.
Written write(const std::string &path, bool shared, const Text &text, FileHold &hold);

/// Gives the folder of the file `path` leads to (followed as mayFollow() does) mode 01777, so that
/// every user can replace a shared store's file there. Only for a folder the save made: a folder
/// that was there before (the root folder, a system folder) keeps its mode. False with errno set
/// when it fails.
bool openFolderToEveryone(const std::string &path);

}  // namespace kvarutil_settings_file

#endif

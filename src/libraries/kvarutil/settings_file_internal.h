// The file side of the settings store: writing a settings file so that a reader meets the old
// content or the new, file modes of a shared store, and the lock file beside a shared store's file.
// The document side (what is printed) stays with KvarSettings. Not installed.
#ifndef KVARUTIL_SETTINGS_FILE_INTERNAL_H
#define KVARUTIL_SETTINGS_FILE_INTERNAL_H

#include <sys/types.h>

#include <string>

namespace kvarutil_settings_file {

// A shared store's file and folder modes.
constexpr mode_t kSharedFileMode = 0666;
constexpr mode_t kSharedFolderMode = 01777;

// Makes sure the lock file `lockPath` of a shared store exists with mode 0666, so that every user can
// open it. A new one is made complete under a temporary name and then linked into place, so that no
// user meets it with narrower bits. False when there is none afterwards.
bool prepareLockFile(const std::string &lockPath);

// Writes `content` as the file at `path`. Where this user may replace it, the
// content goes into a new temporary file in the same folder, which gets the owner and mode of the
// file it replaces (a new file the mode of one opened with "wb"; for a `shared` store 0666), is
// flushed to disk and renamed over the file; a symbolic link stays a link and its target is replaced.
// Otherwise (a folder this user may not write, a sticky folder and another user's file, an owner that
// cannot be kept, a file with several names, a dangling link, something other than a plain file, a
// mount point) the file is printed over where it is. For a `shared` store the folder then gets mode
// 01777. False when any step fails; no temporary file is left behind.
bool write(const std::string &path, bool shared, const std::string &content);

}  // namespace kvarutil_settings_file

#endif

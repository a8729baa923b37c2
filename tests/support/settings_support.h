// SPDX-License-Identifier: MIT
// Shared pieces of the settings store's tests: a settings file of its own per test, a readable
// listing of a store's settings, and the names in a folder.
#ifndef KVTEST_SETTINGS_SUPPORT_H
#define KVTEST_SETTINGS_SUPPORT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kvarutil/KvarSettings.h"
#include "support/privilege.h"
#include "support/temp_dir.h"

namespace kvtest {

// A temporary folder and, inside it, the path of a settings file with a base name of its own
// (the store's lock is named per user and base name). When the object dies, the locks of the
// calling user, and of the unprivileged user when one is known, are removed for the folder itself
// and for every name below it: whatever settings file a test saved or opened there, under any name,
// leaves no semaphore and no holder table behind.
class SettingsFile {
 public:
  SettingsFile();
  ~SettingsFile();
  SettingsFile(const SettingsFile &) = delete;
  SettingsFile &operator=(const SettingsFile &) = delete;

  const TempDir &dir() const { return dir_; }
  const std::string &path() const { return path_; }
  const std::string &baseName() const { return base_; }
  // The lock name the store uses for this file in a process of user `uid`, as the system has it.
  std::string lockName(uid_t uid) const;

 private:
  TempDir dir_;
  std::string base_;
  std::string path_;
};

// The name of the semaphore that the store locks for the settings file `path` in a process of user
// `uid`: the store's name for it, with `uid` in place of the calling user's, cut as the mutex cuts
// long names before it hands them to the system.
std::string settings_lock_name(const std::string &path, uid_t uid);

// "sec/key=value" lines, one per setting of the listed sections, in order.
std::string listing(const KvarSettings &settings, const std::vector<std::string> &sections);

// The settings read from `text` by a fresh store (no lock, no file), as listing() gives them, or
// "unloaded" when the text does not load.
std::string listing_of_text(const std::string &text, const std::vector<std::string> &sections);

// What a conforming XML reader (xmllint) says of the file at `path`: empty when it reads the whole
// file as well-formed XML, otherwise its complaint.
std::string xml_reader_complaint(const std::string &path);

// The string value the conforming reader gives for the XPath expression `xpath` in the file at
// `path`, or "<unread>" when it cannot evaluate it.
std::string xml_reader_value(const std::string &path, const std::string &xpath);

// Whether `a` and `b`, two looks at one file, saw no write in between: the same inode, size and
// change times (which the kernel makes fine-grained once somebody has looked at them).
bool same_content(const struct stat &a, const struct stat &b);

// The permission bits of what `path` leads to (links followed), or 0 when it cannot be looked at.
mode_t mode_of(const std::string &path);

// `mode` in octal with a leading 0 ("0666"), as the tests give modes.
std::string octal(mode_t mode);

// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> folder_entries(const std::string &folder);

}  // namespace kvtest

#endif

// SPDX-License-Identifier: MIT
#include "support/settings_support.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_lock.h"
#include "support/child.h"
#include "support/str_record.h"

namespace kvtest {

SettingsFile::SettingsFile()
    : dir_("kvsettings"), base_(unique_name("settings") + ".xml"), path_(dir_.file(base_)) {}

namespace {

// `path` and, when it is a folder, every name below it (links are not followed).
void collect_paths(const std::string &path, std::vector<std::string> &paths) {
  paths.push_back(path);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string &name : folder_entries(path)) collect_paths(path + "/" + name, paths);
}

}  // namespace

SettingsFile::~SettingsFile() {
  std::vector<uid_t> users{getuid()};
  uid_t uid;
  gid_t gid;
  if (unprivileged_ids(uid, gid) && uid != getuid()) users.push_back(uid);
  // The file itself even when it is gone: a refused save takes the lock before it makes anything.
  std::vector<std::string> paths{path_};
  if (!dir_.path().empty()) collect_paths(dir_.path(), paths);
  for (const std::string &path : paths)
    for (uid_t user : users) lock_remove(settings_lock_name(path, user).c_str());
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string octal(mode_t mode) {
  char out[16];
  std::snprintf(out, sizeof out, "0%o", static_cast<unsigned>(mode));
  return out;
}

std::string SettingsFile::lockName(uid_t uid) const { return settings_lock_name(path_, uid); }

std::string settings_lock_name(const std::string &path, uid_t uid) {
  const std::string own = text(KvarSettings::formatMutexName(TStr(path.c_str())));
  const std::string mine = "/" + std::to_string(getuid());
  if (own.compare(0, mine.size(), mine) != 0) return std::string();  // no lock for this path
  const std::string theirs = "/" + std::to_string(uid) + own.substr(mine.size());
  return text(KvarUnixMutexImp::systemName(TStr(theirs.c_str())));
}

std::string listing(const KvarSettings &settings, const std::vector<std::string> &sections) {
  std::string out;
  for (const std::string &section : sections) {
    KvarSettings::Entries entries;
    settings.getSection(TStr(section.c_str()), entries);
    for (const KvarSettings::Entries::value_type &entry : entries)
      out += section + "/" + entry.first.toUtf8() + "=" + entry.second.toUtf8() + "\n";
  }
  return out;
}

std::string listing_of_text(const std::string &text, const std::vector<std::string> &sections) {
  KvarSettings settings;
  if (!settings.parse(TStr(text.c_str()))) return "unloaded";
  return listing(settings, sections);
}

namespace {

// Runs xmllint with `arguments`; its standard output and error in `output`, the exit code returned
// (-1 when it could not be run).
int run_xml_reader(const std::vector<std::string> &arguments, std::string &output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = spawn([&] {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    std::vector<char *> argv{const_cast<char *>("xmllint")};
    for (const std::string &argument : arguments)
      argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execvp("xmllint", argv.data());
    return 127;
  });
  close(pipe_fds[1]);
  output.clear();
  char block[4096];
  for (ssize_t n; (n = read(pipe_fds[0], block, sizeof block)) != 0;) {
    if (n > 0)
      output.append(block, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(pipe_fds[0]);
  return child < 0 ? -1 : wait_exit(child);
}

}  // namespace

std::string xml_reader_complaint(const std::string &path) {
  std::string output;
  const int code = run_xml_reader({"--noout", "--nonet", path}, output);
  return code == 0 ? std::string() : "xmllint exit " + std::to_string(code) + ": " + output;
}

std::string xml_reader_value(const std::string &path, const std::string &xpath) {
  std::string output;
  if (run_xml_reader({"--nonet", "--xpath", "string(" + xpath + ")", path}, output) != 0)
    return "<unread>";
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

bool same_content(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::vector<std::string> folder_entries(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvtest

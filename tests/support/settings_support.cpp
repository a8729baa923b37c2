#include "support/settings_support.h"

#include <dirent.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>

#include "support/child.h"

namespace kvtest {

SettingsFile::SettingsFile()
    : dir_("kvsettings"), base_(unique_name("settings") + ".xml"), path_(dir_.file(base_)) {}

SettingsFile::~SettingsFile() {
  sem_unlink(lockName(getuid()).c_str());
  uid_t uid;
  gid_t gid;
  if (unprivileged_ids(uid, gid)) sem_unlink(lockName(uid).c_str());
}

std::string SettingsFile::lockName(uid_t uid) const { return "/" + std::to_string(uid) + base_; }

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

// kvarutil settings: every change goes through KvarSettings, so it takes the file's lock, merges with
// what other processes saved meanwhile and is saved atomically.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/tpath.h"

namespace cli {
namespace {

constexpr const char kUsage[] =
    "usage: kvarutil settings [--shared] list FILE [SECTION]\n"
    "       kvarutil settings [--shared] sections FILE\n"
    "       kvarutil settings [--shared] get FILE SECTION KEY\n"
    "       kvarutil settings [--shared] set FILE SECTION KEY VALUE\n"
    "       kvarutil settings [--shared] remove FILE SECTION [KEY]\n"
    "\n"
    "  FILE is a path, or a bare file name in the user-settings folder ($HOME/Kvar/ unless the\n"
    "  custom-environment file moves it). list prints SECTION<TAB>KEY<TAB>VALUE lines, sections one\n"
    "  name per line, get the value alone. remove without KEY removes the whole section; the last\n"
    "  setting of a file cannot be removed (a store is never saved empty).\n"
    "  --shared saves a store that every user of the machine shares.\n"
    "  Exit status: 1 when the file, section or setting does not exist; 2 for usage or I/O errors.\n";

// The settings file named on the command line: a path as given, a bare name in the user-settings
// folder. Empty when there is no such folder.
TPath resolve(const std::string &file) {
  if (file.find('/') != std::string::npos) return TPath(file.c_str());
  const TStr folder = KvarUtil::getKvarFileLocation(KvarUtil::kUserSettingsFileLocation);
  if (folder.isEmpty()) return TPath();
  return TPath(folder) + file.c_str();
}

// A store opened on `path`, or an exit status with its message already printed.
struct Opened {
  int status;
  bool exists;
};

Opened open_store(KvarSettings &store, const TPath &path, const std::string &name) {
  const bool exists = path.exists();
  if (exists && path.isDir()) return {fail(kError, name + ": is a folder, not a settings file"), true};
  if (exists && !path.isReadable()) return {fail(kError, name + ": permission denied"), true};
  if (!store.open(path)) return {fail(kError, name + ": not a settings file"), exists};
  return {kOk, exists};
}

int save_store(KvarSettings &store, const TPath &path, const std::string &name) {
  if (store.save(path)) return kOk;
  return fail(kError, name + ": could not save the settings file");
}

bool valid_part(const std::string &part) { return !part.empty() && part.find('/') == std::string::npos; }

}  // namespace

int settings_command(const Args &arguments) {
  Args args = arguments;
  if (wants_help(args)) return std::printf("%s", kUsage), kOk;
  const bool shared = take_flag(args, "--shared");
  if (args.size() < 2) return usage_error(kUsage);
  const std::string verb = args[0], file = args[1];
  const Args rest(args.begin() + 2, args.end());
  const bool reading = verb == "list" || verb == "sections" || verb == "get";
  const size_t min = verb == "list" || verb == "sections" ? 0 : verb == "get" ? 2 : verb == "set" ? 3 : 1;
  const size_t max = verb == "list" ? 1 : verb == "sections" ? 0 : verb == "get" ? 2 : verb == "set" ? 3 : 2;
  if (!(reading || verb == "set" || verb == "remove") || rest.size() < min || rest.size() > max)
    return usage_error(kUsage);
  for (size_t i = 0; i < rest.size() && i < 2; ++i) {
    if (!valid_part(rest[i])) return fail(kError, "section names and keys are not empty and hold no '/'");
  }
  if (verb == "set" && rest[2].empty()) return fail(kError, "a value is not empty; use remove to drop a setting");

  const TPath path = resolve(file);
  if (path.isEmpty()) return fail(kError, file + ": no user-settings folder (HOME is not set)");
  KvarSettings store(shared);
  const Opened opened = open_store(store, path, file);
  if (opened.status != kOk) return opened.status;
  if (reading && !opened.exists) return fail(kNotFound, file + ": no such settings file");

  if (verb == "get") {
    TStr value;
    if (!store.getData(TStr(rest[0].c_str()), TStr(rest[1].c_str()), value))
      return fail(kNotFound, rest[0] + "/" + rest[1] + ": no such setting");
    std::printf("%s\n", text(value).c_str());
    return kOk;
  }
  if (verb == "list" || verb == "sections") {
    std::vector<TStr> sections;
    store.getSectionNames(sections);
    if (verb == "list" && !rest.empty()) sections.assign(1, TStr(rest[0].c_str()));
    bool found = false;
    for (const TStr &section : sections) {
      KvarSettings::Entries entries;
      store.getSection(section, entries);
      found = found || !entries.empty();
      if (verb == "sections") {
        std::printf("%s\n", text(section).c_str());
        continue;
      }
      for (const auto &entry : entries)
        std::printf("%s\t%s\t%s\n", text(section).c_str(), text(entry.first).c_str(), text(entry.second).c_str());
    }
    if (verb == "list" && !rest.empty() && !found) return fail(kNotFound, rest[0] + ": no such section");
    return kOk;
  }
  if (verb == "set") {
    store.setData(TStr(rest[0].c_str()), TStr(rest[1].c_str()), TStr(rest[2].c_str()));
    return save_store(store, path, file);
  }
  // remove
  if (rest.size() == 2) {
    if (!store.removeData(TStr(rest[0].c_str()), TStr(rest[1].c_str())))
      return fail(kNotFound, rest[0] + "/" + rest[1] + ": no such setting");
  } else {
    KvarSettings::Entries entries;
    store.getSection(TStr(rest[0].c_str()), entries);
    if (entries.empty()) return fail(kNotFound, rest[0] + ": no such section");
    store.removeSection(TStr(rest[0].c_str()));
  }
  std::vector<TStr> left;
  store.getSectionNames(left);
  if (left.empty()) return fail(kError, file + ": the last setting cannot be removed: a store is never saved empty");
  return save_store(store, path, file);
}

}  // namespace cli

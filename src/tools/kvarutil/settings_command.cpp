// SPDX-License-Identifier: MIT
// kvarutil settings: every change goes through KvarSettings, so it takes the file's lock, merges
// with what other processes saved meanwhile and is saved atomically.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/KvarSettingsWatcher.h"
#include "kvarutil/krunloop.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/tpath.h"

namespace cli {
namespace {

bool valid_part(const std::string &part) {
  return !part.empty() && part.find('/') == std::string::npos;
}

// The store of one invocation: FILE (its first operand) opened, with the SECTION and KEY operands
// that follow it checked. `status` is kOk, or the exit status of a failure already reported.
struct Store {
  Store(const Invocation &call, size_t parts, bool must_exist) : settings(call.has("shared")) {
    const std::string &name = call.operands[0];
    for (size_t i = 1; i <= parts && i < call.operands.size(); ++i) {
      if (!valid_part(call.operands[i])) {
        status = call.mistake("section names and keys are not empty and hold no '/'");
        return;
      }
    }
    if (name.empty()) {
      status = call.mistake("FILE is empty");
      return;
    }
    path = settings_path(name);
    if (path.isEmpty()) {
      status = fail(kError, name + ": no user-settings folder (HOME is not set)");
      return;
    }
    if (call.has("wait")) {
      char *end = nullptr;
      const std::string &text = call.options.at("wait");
      const double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 2000) {
        status = call.mistake("--wait takes a number of seconds from 0 to 2000");
        return;
      }
      settings.setLockWait(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1e6)));
    }
    const bool exists = path.exists();
    if (exists && path.isDir()) {
      status = fail(kError, name + ": is a folder, not a settings file");
    } else if (!settings.open(path)) {
      status =
          settings.lastError() == ETIMEDOUT
              ? lock_timed_out(call)
              : fail(kError, name + ": " +
                                 (settings.lastError() != 0 ? std::strerror(settings.lastError())
                                                            : "not a settings file"));
    } else if (must_exist && !exists) {
      status = fail(kNotFound, name + ": no such settings file");
    }
  }

  int save(const Invocation &call) {
    if (settings.save(path)) return kOk;
    if (settings.lastError() == ETIMEDOUT) return lock_timed_out(call);
    const std::string why =
        settings.lastError() != 0 ? std::string(": ") + std::strerror(settings.lastError()) : "";
    return fail(kError, call.operands[0] + ": could not save the settings file" + why);
  }

  // The failure of a wait for the file's lock that ran out: the lock's name and its holder. With
  // that lock free, the wait was for the file's own lock, which saves through its other names take.
  int lock_timed_out(const Invocation &call) const {
    const std::string lock = settings_lock_name(path);
    const std::string state = lock_state_text(lock);
    return fail(kError,
                call.operands[0] + ": gave up after " + call.value("wait") + " s: " +
                    (state == "free" ? "the file is held by a save through another of its names"
                                     : "the lock " + lock + " is " + state));
  }

  KvarSettings settings;
  TPath path;
  int status = kOk;
};

// A section, key or value as `list` writes it: as it is after -z, else with tab, newline and
// backslash escaped so that one setting is one line.
std::string field(const Invocation &call, const std::string &raw) {
  if (call.has("null")) return raw + '\0';
  std::string out;
  for (const char c : raw) {
    out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
  }
  return out;
}

// What follows a field inside a row and at its end: a tab and a newline, or nothing after -z (every
// field already ends in a NUL).
std::string field_end(const Invocation &call) { return call.has("null") ? "" : "\t"; }
std::string row_end(const Invocation &call) { return call.has("null") ? "" : "\n"; }

// A row of `list` for one setting.
std::string row(const Invocation &call, const std::string &section, const std::string &key,
                const std::string &value) {
  const std::string sep = field_end(call);
  return field(call, section) + sep + field(call, key) + sep + field(call, value) + row_end(call);
}

int list(const Invocation &call) {
  Store store(call, 1, true);
  if (store.status != kOk) return store.status;
  std::vector<TStr> sections;
  store.settings.getSectionNames(sections);
  const bool one = call.operands.size() > 1;
  if (one) sections.assign(1, TStr(call.operands[1].c_str()));
  bool found = false;
  for (const TStr &section : sections) {
    KvarSettings::Entries entries;
    store.settings.getSection(section, entries);
    found = found || !entries.empty();
    for (const auto &entry : entries) {
      if (!write_out(row(call, text(section), text(entry.first), text(entry.second))))
        return kError;
    }
  }
  if (one && !found) return fail(kNotFound, call.operands[1] + ": no such section");
  return kOk;
}

int sections(const Invocation &call) {
  Store store(call, 0, true);
  if (store.status != kOk) return store.status;
  std::vector<TStr> names;
  store.settings.getSectionNames(names);
  for (const TStr &name : names) {
    if (!write_out(field(call, text(name)) + row_end(call))) return kError;
  }
  return kOk;
}

int get(const Invocation &call) {
  Store store(call, 2, true);
  if (store.status != kOk) return store.status;
  TStr value;
  if (!store.settings.getData(TStr(call.operands[1].c_str()), TStr(call.operands[2].c_str()),
                              value))
    return fail(kNotFound, call.operands[1] + "/" + call.operands[2] + ": no such setting");
  write_out(text(value) + (call.has("null") ? std::string(1, '\0') : "\n"));
  return kOk;
}

int set(const Invocation &call) {
  if (call.operands[3].empty()) return call.mistake("VALUE is empty; use remove to drop a setting");
  Store store(call, 2, false);
  if (store.status != kOk) return store.status;
  const Args &op = call.operands;
  if (!store.settings.setData(TStr(op[1].c_str()), TStr(op[2].c_str()), TStr(op[3].c_str())))
    return fail(
        kError,
        op[1] + "/" + op[2] +
            ": a settings file holds only UTF-8 text without control characters other than tab and "
            "newline");
  return store.save(call);
}

int remove_setting(const Invocation &call) {
  Store store(call, 2, true);
  if (store.status != kOk) return store.status;
  const Args &op = call.operands;
  if (op.size() == 3) {
    if (!store.settings.removeData(TStr(op[1].c_str()), TStr(op[2].c_str())))
      return fail(kNotFound, op[1] + "/" + op[2] + ": no such setting");
  } else {
    KvarSettings::Entries entries;
    store.settings.getSection(TStr(op[1].c_str()), entries);
    if (entries.empty()) return fail(kNotFound, op[1] + ": no such section");
    store.settings.removeSection(TStr(op[1].c_str()));
  }
  std::vector<TStr> left;
  store.settings.getSectionNames(left);
  if (left.empty())
    return fail(kError,
                op[0] + ": the last setting cannot be removed: a store is never saved empty");
  return store.save(call);
}

// ---- watch ----

// Every setting of a file as read now, by section and key; empty when it cannot be read.
using Snapshot = std::map<std::pair<std::string, std::string>, std::string>;

Snapshot snapshot(const TPath &path, bool shared) {
  Snapshot out;
  KvarSettings settings(shared);
  if (!settings.open(path)) return out;
  std::vector<TStr> sections;
  settings.getSectionNames(sections);
  for (const TStr &section : sections) {
    KvarSettings::Entries entries;
    settings.getSection(section, entries);
    for (const auto &entry : entries) out[{text(section), text(entry.first)}] = text(entry.second);
  }
  return out;
}

struct WatchedFile {
  std::string name;  // as given on the command line
  TPath path;
  Snapshot last;
};

struct WatchState {
  const Invocation *call;
  std::vector<WatchedFile> files;
  bool output_failed = false;
};

// "NAME<TAB>changed" and, with --values, the settings that differ from the last read: new and
// changed ones with their value, removed ones with an empty value (the store keeps no empty value).
void on_saved(const TPath &path, void *context) {
  WatchState *state = static_cast<WatchState *>(context);
  const Invocation &call = *state->call;
  for (WatchedFile &file : state->files) {
    if (text(file.path) != text(path)) continue;
    std::string out =
        field(call, file.name) + field_end(call) + field(call, "changed") + row_end(call);
    if (call.has("values")) {
      const Snapshot now = snapshot(file.path, call.has("shared"));
      for (const auto &setting : now) {
        auto before = file.last.find(setting.first);
        if (before == file.last.end() || before->second != setting.second)
          out += row(call, setting.first.first, setting.first.second, setting.second);
      }
      for (const auto &setting : file.last) {
        if (now.count(setting.first) == 0)
          out += row(call, setting.first.first, setting.first.second, "");
      }
      file.last = now;
    }
    if (!write_out(out) || !flush_out()) {
      state->output_failed = true;
      krunloop_stop();
    }
  }
}

int watch(const Invocation &call) {
  WatchState state{&call, {}, false};
  KvarSettingsWatcher watcher(on_saved, &state);
  for (const std::string &name : call.operands) {
    if (name.empty()) return call.mistake("FILE is empty");
    const TPath path = settings_path(name);
    if (path.isEmpty()) return fail(kError, name + ": no user-settings folder (HOME is not set)");
    if (!watcher.watch(path))
      return fail(kError, name + ": cannot watch its folder: " + std::strerror(errno));
    state.files.push_back(
        {name, path, call.has("values") ? snapshot(path, call.has("shared")) : Snapshot()});
  }
  krunloop_run();  // until interrupted, or stopped when the output fails
  return state.output_failed ? kError : kOk;
}

}  // namespace

const char kSettingsHelp[] = R"(
  FILE is a path, or a bare file name in the user-settings folder ($HOME/Kvar/ unless the
  custom-environment file moves it). list prints SECTION<TAB>KEY<TAB>VALUE lines, sections one
  name per line; a tab, newline or backslash in a name or value is written as \t, \n or \\ so
  that one row is one line. With -z nothing is escaped and every field (section, key, value,
  section name) is followed by a NUL instead. get prints the value as it is, followed by a
  newline (a NUL with -z). set refuses text that a settings file cannot hold (bytes that are
  not UTF-8, control characters other than tab and newline). remove without KEY removes the
  whole section; the last setting of a file cannot be removed (a store is never saved empty).
  watch prints FILE<TAB>changed each time a process (this one included) saves one of the
  files, until interrupted; with --values it then prints the settings that differ from its last
  read as list does (a removed setting with an empty value). A burst of saves gives one line.
  Every read and save takes the file's lock (see 'kvarutil lock'); without --wait it waits
  until the lock is free, with --wait SECONDS it gives up with status 2 and names the holder.
  Options stand before the operands; every word after FILE is an operand, so a VALUE may begin
  with '-'; put -- before a FILE that does.
  Exit status: 1 when the file, section or setting does not exist; 2 for usage or I/O errors.
)";

const Command kSettingsCommand{
    "settings",
    "read and change a settings file",
    kSettingsHelp,
    {
        {"shared", 0, nullptr, "a store that every user of the machine shares"},
        {"null", 'z', nullptr, "list, sections, get and watch: NUL after every field, no escapes"},
        {"values", 0, nullptr, "watch: also print the settings that changed"},
        {"wait", 0, "SECONDS", "give up (status 2) when the file's lock stays taken that long"},
    },
    {
        {"list", "FILE [SECTION]", list},
        {"sections", "FILE", sections},
        {"get", "FILE SECTION KEY", get},
        {"set", "FILE SECTION KEY VALUE", set},
        {"remove", "FILE SECTION [KEY]", remove_setting},
        {"watch", "FILE...", watch},
    }};

}  // namespace cli

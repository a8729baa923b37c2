// SPDX-License-Identifier: MIT
// kvarutil settings: every change goes through KvarSettings, so it takes the file's lock, merges
// with what other processes saved meanwhile and is saved atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Reads, changes and watches settings files. The actions list, sections, get, set and
// remove_setting each build a Store, which checks the operands, finds the path and opens the file;
// they must test its status before they use its settings. Changes stay in memory until
// Store::save(), so an action that returns earlier leaves the file as it was. Rows are built with
// field(), field_end() and row_end(), which keep the choice between escaped text and NUL-ended
// fields in one place. watch() uses no Store: it registers the files, runs the event loop and
// leaves the printing to on_saved(), which compares a new Snapshot with the last one.
bool valid_part(const std::string &part) {
  return !part.empty() && part.find('/') == std::string::npos;
}

// Reads from `fd` up to its end or its first NUL into `out`, at most `limit` bytes; the NUL is not
// kept, and `nul` says whether there was one. False with errno when a read fails or there is more
// (EFBIG).
bool read_up_to_nul(int fd, size_t limit, std::string &out, bool &nul) {
  nul = false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    const size_t size = static_cast<size_t>(got);
    const char *at = static_cast<const char *>(std::memchr(buffer, '\0', size));
    out.append(buffer, at != nullptr ? static_cast<size_t>(at - buffer) : size);
    if (out.size() > limit) return errno = EFBIG, false;
    if (at != nullptr) return nul = true;
  }
}

// Why the file at `path`, which the store did not open as a settings file, is none: the first fault
// of its text (read again, up to the NUL where the store stops), or a plain word when it is no
// regular file or cannot be read again. Opening it never waits (a FIFO put at its name meanwhile).
std::string settings_fault(const TPath &path) {
  std::string content;
  bool nul;
  const int fd = open(text(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  const bool readable =
      fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      read_up_to_nul(fd, static_cast<size_t>(KvarSettings::kMaxFileBytes), content, nul);
  if (fd >= 0) close(fd);
  const std::string fault = readable ? text(KvarSettings::checkText(TStr(content.c_str()))) : "";
  return fault.empty() ? "not a settings file" : "not a settings file: " + fault;
}

// The store of the settings file `name` (an operand of `call`), opened, with the SECTION and KEY
// operands that follow the first one checked. `status` is kOk, or the exit status of a failure
// already reported. A file that must exist and is not there is status kNotFound; a file that
// cannot be looked at (a folder that may not be entered) is kError with the system's reason.
struct Store {
  Store(const Invocation &call, const std::string &file, size_t parts, bool must_exist)
      : name(file), settings(call.has("shared")) {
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
      const std::string &wait = call.options.at("wait");
      const double seconds = std::strtod(wait.c_str(), &end);
      if (wait.empty() || *end != '\0' || !(seconds >= 0) || seconds > 2000) {
        status = call.mistake("--wait takes a number of seconds from 0 to 2000");
        return;
      }
      settings.setLockWait(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1e6)));
    }
    struct stat st;
    const bool exists = stat(text(path).c_str(), &st) == 0;
    if (!exists && errno != ENOENT && must_exist) {
      status = fail(kError, file_error(name));
    } else if (exists && S_ISDIR(st.st_mode)) {
      status = fail(kError, name + ": is a folder, not a settings file");
    } else if (!settings.open(path)) {
      status = settings.lastError() == ETIMEDOUT ? lock_timed_out(call)
               : settings.lastError() != 0
                   ? fail(kError, name + ": " + KvarSettings::errorText(settings.lastError()))
                   : fail(kError, name + ": " + settings_fault(path));
    } else if (must_exist && !exists) {
      status = fail(kNotFound, name + ": no such settings file");
    }
  }

  int save(const Invocation &call) {
    if (settings.save(path)) return kOk;
    if (settings.lastError() == ETIMEDOUT) return lock_timed_out(call);
    const std::string why = settings.lastError() != 0
                                ? std::string(": ") + KvarSettings::errorText(settings.lastError())
                                : "";
    return fail(kError, name + ": could not save the settings file" + why);
  }

  // The failure of a wait for the file's lock that ran out: the lock's name and its holder. With
  // that lock free (or not used), the wait was for a shared store's lock file, when another process
  // holds it, or else for the file's own lock, which saves through its other names take.
  int lock_timed_out(const Invocation &call) const {
    const std::string lock = settings_lock_name(path);
    const std::string state = lock_state_text(lock);
    const bool pastTheLock = state == "free" || state.compare(0, 8, "not used") == 0;
    const std::string lockFile = text(path) + ".lock";
    const std::string holder =
        pastTheLock && call.has("shared") ? lock_file_holder(lockFile) : std::string();
    return fail(kError,
                name + ": gave up after " + call.value("wait") + " s: " +
                    (!holder.empty()   ? "its lock file " + lockFile + " is held by " + holder
                     : state == "free" ? "the file is held by a save through another of its names"
                                       : "the lock " + lock + " is " + state));
  }

  // Who holds a lock on the lock file `lockFile` ("process N"), or empty when nobody does or it
  // cannot be looked at.
  static std::string lock_file_holder(const std::string &lockFile) {
    const int fd =
        open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    if (!held) return "";
    return lock.l_pid > 0 ? "process " + std::to_string(lock.l_pid) : "another process";
  }

  std::string name;  // as given on the command line
  KvarSettings settings;
  TPath path;
  // Stays kOk unless the constructor meets a failure, and by then the message is already out, so
  // callers only return it.
  int status = kOk;
};

// A section, key or value as `list` writes it: as it is after -z, else with tab, newline, carriage
// return and backslash escaped so that one setting is one line (of any reader's).
std::string field(const Invocation &call, const std::string &raw) {
  if (call.has("null")) return raw + '\0';
  std::string out;
  for (const char c : raw) {
    out += c == '\t'   ? "\\t"
           : c == '\n' ? "\\n"
           : c == '\r' ? "\\r"
           : c == '\\' ? "\\\\"
                       : std::string(1, c);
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
  // Section a, key b and value c give "a<TAB>b<TAB>c" and a newline, or with -z three fields that
  // each end in a NUL and nothing between them.
  const std::string sep = field_end(call);
  return field(call, section) + sep + field(call, key) + sep + field(call, value) + row_end(call);
}

int list(const Invocation &call) {
  Store store(call, call.operands[0], 1, true);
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
  Store store(call, call.operands[0], 0, true);
  if (store.status != kOk) return store.status;
  std::vector<TStr> names;
  store.settings.getSectionNames(names);
  for (const TStr &name : names) {
    if (!write_out(field(call, text(name)) + row_end(call))) return kError;
  }
  return kOk;
}

int get(const Invocation &call) {
  Store store(call, call.operands[0], 2, true);
  if (store.status != kOk) return store.status;
  TStr value;
  if (!store.settings.getData(TStr(call.operands[1].c_str()), TStr(call.operands[2].c_str()),
                              value))
    return fail(kNotFound, call.operands[1] + "/" + call.operands[2] + ": no such setting");
  write_out(text(value) + (call.has("null") ? std::string(1, '\0') : "\n"));
  return kOk;
}

// The VALUE of `set`: the operand, or for "-" standard input, all of it or with -z up to its first
// NUL. False, with `error` set, when standard input cannot be read, holds a NUL without -z, or holds
// more than a settings file may (read no further than that).
bool set_value(const Invocation &call, std::string &value, std::string &error) {
  value = call.operands[3];
  if (value != "-") return true;
  value.clear();
  const size_t limit = static_cast<size_t>(KvarSettings::kMaxFileBytes);
  bool nul;
  if (read_up_to_nul(0, limit, value, nul)) {
    if (!nul || call.has("null")) return true;
    return error = "the value on standard input holds a NUL (-z ends it there)", false;
  }
  if (errno == EFBIG)
    return error = "the value on standard input is longer than a settings file may be (" +
                   std::to_string(limit >> 20) + " MiB)",
           false;
  return error = file_error("standard input"), false;
}

// Whether the commit of `value` for `key` of `section` leaves the document as read holding that
// value. It does not when the setting's element holds markup the commit leaves in place (another
// element, for one): then the save would succeed and change nothing. The probe changes the
// document as read, which the save reads again.
bool set_applies(KvarSettings &settings, const TStr &section, const TStr &key, const TStr &value) {
  TStr now;
  return settings.setXmlData(section, key, value) && settings.readElements() &&
         settings.getData(section, key, now) && now == value;
}

int set(const Invocation &call) {
  std::string value, error;
  if (!set_value(call, value, error)) return fail(kError, error);
  if (value.empty()) return call.mistake("VALUE is empty; use remove to drop a setting");
  Store store(call, call.operands[0], 2, false);
  if (store.status != kOk) return store.status;
  const TStr section(call.operands[1].c_str()), key(call.operands[2].c_str()),
      wanted(value.c_str());
  const std::string setting = call.operands[1] + "/" + call.operands[2];
  if (!store.settings.setData(section, key, wanted))
    return fail(kError, setting +
                            ": a settings file holds only UTF-8 text without control characters "
                            "other than tab, newline and carriage return");
  if (!set_applies(store.settings, section, key, wanted))
    return fail(kError, setting +
                            ": the setting's element in the file holds markup besides its text "
                            "(an element, for one), which a set does not replace");
  return store.save(call);
}

int check(const Invocation &call) {
  int result = kOk;
  for (const std::string &file : call.operands) {
    Store store(call, file, 0, true);
    result = std::max(result, store.status);
  }
  return result;
}

int remove_setting(const Invocation &call) {
  Store store(call, call.operands[0], 2, true);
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
                store.name + ": the last setting cannot be removed: a store is never saved empty");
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
  // Filled only with --values; without that option it stays empty and is not consulted.
  Snapshot last;
};

// What watch() shares with on_saved() through the watcher's context pointer. `call` is borrowed
// and must outlive the event loop; `output_failed` carries a failure out of the callback, which
// has no return value.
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
  // Declared before the watcher, which holds its address, so that it is destroyed after it.
  WatchState state{&call, {}, false};
  KvarSettingsWatcher watcher(on_saved, &state);
  for (const std::string &name : call.operands) {
    if (name.empty()) return call.mistake("FILE is empty");
    const TPath path = settings_path(name);
    if (path.isEmpty()) return fail(kError, name + ": no user-settings folder (HOME is not set)");
    // The watch starts before the first snapshot is read, so a save that falls between the two is
    // not missed.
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
  name per line; a tab, newline, carriage return or backslash in a name or value is written as
  \t, \n, \r or \\ so that one row is one line. With -z nothing is escaped and every field
  (section, key, value, section name) is followed by a NUL instead. get prints the value as it
  is, followed by a newline (a NUL with -z). set with VALUE - reads the value from standard
  input: all of it, or with -z up to its first NUL (printf %s "$value" | kvarutil settings set
  FILE SECTION KEY -). set refuses text that a settings file cannot hold (bytes that are not
  UTF-8, control characters other than tab, newline and carriage return), and a setting whose
  element in the file holds markup besides its text (an element, for one). remove without
  KEY removes the whole section; the last setting of a file cannot be removed (a store is never
  saved empty). check reports the first fault of each FILE that keeps it from opening: the
  byte at which a conforming XML 1.0 reader refuses it or would read it otherwise, and why.
  watch prints FILE<TAB>changed each time a process (this one included) saves one of the
  files, until interrupted; with --values it then prints the settings that differ from its last
  read as list does (a removed setting with an empty value). A burst of saves gives one line.
  Every read and save takes the file's lock (see 'kvarutil lock'); without --wait it waits
  until the lock is free, with --wait SECONDS it gives up with status 2 and names the holder.
  Options stand before the operands; every word after FILE is an operand, so a VALUE may begin
  with '-'; put -- before a FILE that does.
  Exit status: 1 when the file, section or setting does not exist; 2 for usage or I/O errors, a
  file that cannot be read (with the system's reason) or is not a settings file (with its fault).
)";

const Command kSettingsCommand{
    "settings",
    "read and change a settings file",
    kSettingsHelp,
    {
        {"shared", 0, nullptr, "a store that every user of the machine shares"},
        {"null", 'z', nullptr, "NUL after every field out, no escapes; set -: the value to a NUL"},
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
        {"check", "FILE...", check},
    }};

}  // namespace cli

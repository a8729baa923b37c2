// SPDX-License-Identifier: MIT
// kvarutil lock: what is known of the locks of settings files, without taking them.
#include <cstdint>
#include <string>

#include "cli.h"
#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/kvarutil.h"

namespace cli {

// Turns a settings-file operand into a path, the path into the name of its lock, and the lock's
// state into words. An empty path or an empty name means there is no lock to ask about, and
// status() checks for both before it looks up the state. status() prints a row for each file that
// has a lock, while lock_state_text() words the same state as a phrase for messages. Both go
// through state_word(), so the two agree on what each state means.
TPath settings_path(const std::string &file) {
  // A slash anywhere makes the operand a path: "./app" is used as given, while "app" is placed in
  // the user-settings folder.
  if (file.find('/') != std::string::npos) return TPath(file.c_str());
  const TStr folder = KvarUtil::getKvarFileLocation(KvarUtil::kUserSettingsFileLocation);
  if (folder.isEmpty()) return TPath();
  return TPath(folder) + file.c_str();
}

std::string settings_lock_name(const TPath &path) {
  const TStr name = KvarUnixMutexImp::systemName(KvarSettings::formatMutexName(path));
  return name.isEmpty() ? std::string() : std::string(name.toUtf8());
}

namespace {

// The state of the lock `name` as a word for status lines, and its holder's process id (0: none).
const char *state_word(const std::string &name, int64_t &holder) {
  switch (lock_state(name.c_str(), &holder)) {
    case LOCK_FREE: return "free";
    case LOCK_HELD: return "held";
    case LOCK_HELD_ELSEWHERE: return "held-elsewhere";
    case LOCK_LEFT_BY_DEAD: return "dead";
  }
  // A state without a case above ends up here, so a new one reads as missing until it gets its own
  // word.
  return "missing";
}

int status(const Invocation &call) {
  int result = kOk;
  for (const std::string &file : call.operands) {
    const TPath path = file.empty() ? TPath() : settings_path(file);
    const std::string name = path.isEmpty() ? std::string() : settings_lock_name(path);
    if (name.empty()) {
      // A file without a lock does not end the run: the later files still get their rows, and the
      // failure is kept for the exit status.
      result = fail(kError, file + ": no lock: " +
                                (path.isEmpty() ? "no user-settings folder (HOME is not set)"
                                                : "no file name"));
      continue;
    }
    int64_t holder = 0;
    const std::string word = state_word(name, holder);
    if (!write_out(file + "\t" + name + "\t" + word + "\t" +
                   (holder != 0 ? std::to_string(holder) : "-") + "\n"))
      return kError;
  }
  return result;
}

}  // namespace

std::string lock_state_text(const std::string &name) {
  int64_t holder = 0;
  const std::string word = state_word(name, holder);
  // Store::lock_timed_out() compares the returned text with "free", so the two must change
  // together.
  if (word == "free") return "free";
  if (word == "held") return "held by process " + std::to_string(holder);
  if (word == "held-elsewhere") return "taken by a program that does not use this library";
  if (word == "dead")
    return "left by process " + std::to_string(holder) +
           ", which died (the next waiter takes it over)";
  return "missing (nobody has used it yet)";
}

const Command kLockCommand{
    "lock",
    "the state of settings files' locks",
    "  status prints FILE<TAB>LOCK<TAB>STATE<TAB>PID for each settings file (a path, or a bare "
    "name\n"
    "  in the user-settings folder), without taking the lock. LOCK is the name of the file's "
    "lock:\n"
    "  \"/<user id><base name>\", shared by all files of that name of one user, a semaphore in\n"
    "  /dev/shm beside its holder table. STATE is free, held (by the live process PID), "
    "held-elsewhere\n"
    "  (taken by a program that does not use this library, or by one between two steps), dead\n"
    "  (left by the process PID, which died: the next process that waits for it takes it over) or\n"
    "  missing (nobody has used it yet). PID is - when unknown.\n"
    "  Exit status: 2 when a FILE names no lock (no user-settings folder, no file name).\n",
    {},
    {{"status", "FILE...", status}}};

}  // namespace cli

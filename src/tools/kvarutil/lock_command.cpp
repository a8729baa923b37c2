// SPDX-License-Identifier: MIT
// kvarutil lock: what is known of the locks of settings files, without taking them.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cli.h"
#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/kvarutil.h"

namespace cli {

TPath settings_path(const std::string &file) {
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

// What is known of the lock `name` of a settings file: a word for status lines, the holder's
// process id (0: none) and, for a lock the store does not use, why.
struct LockView {
  const char *word = "missing";
  int64_t holder = 0;
  std::string why;
};

LockView look_at(const std::string &name) {
  LockView view;
  const int32_t state = lock_state(name.c_str(), &view.holder);
  int64_t owner = -1;
  if (state == LOCK_UNUSABLE) {
    view.word = "unusable";
    view.why = "what is at its name is no semaphore";
  } else if (state != LOCK_MISSING && lock_private(name.c_str(), &owner) == 0) {
    view.word = "refused";
    view.holder = 0;
    view.why = owner != static_cast<int64_t>(geteuid())
                   ? "it belongs to user " + std::to_string(owner) + ", not this user"
                   : "other users may write it or its holder table";
  } else if (state == LOCK_FREE) {
    view.word = "free";
  } else if (state == LOCK_HELD) {
    view.word = "held";
  } else if (state == LOCK_HELD_ELSEWHERE) {
    view.word = "held-elsewhere";
  } else if (state == LOCK_LEFT_BY_DEAD) {
    view.word = "dead";
  }
  return view;
}

int status(const Invocation &call) {
  int result = kOk;
  for (const std::string &file : call.operands) {
    const TPath path = file.empty() ? TPath() : settings_path(file);
    const std::string name = path.isEmpty() ? std::string() : settings_lock_name(path);
    if (name.empty()) {
      result = fail(kError, file + ": no lock: " +
                                (path.isEmpty() ? "no user-settings folder (HOME is not set)"
                                                : "no file name"));
      continue;
    }
    const LockView view = look_at(name);
    if (!write_out(file + "\t" + name + "\t" + view.word + "\t" +
                   (view.holder != 0 ? std::to_string(view.holder) : "-") + "\n"))
      return kError;
    if (!view.why.empty())
      fail(kOk, file + ": the lock " + name + " is not used: " + view.why +
                    "; the file's own lock serialises its saves and reads");
  }
  return result;
}

}  // namespace

std::string lock_state_text(const std::string &name) {
  const LockView view = look_at(name);
  const std::string word = view.word;
  if (word == "free") return "free";
  if (word == "held") return "held by process " + std::to_string(view.holder);
  if (word == "held-elsewhere") return "taken by a program that does not use this library";
  if (word == "dead")
    return "left by process " + std::to_string(view.holder) +
           ", which died (the next waiter takes it over)";
  if (!view.why.empty()) return "not used (" + view.why + "): the wait was for the file's own lock";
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
    "  (left by the process PID, which died: the next process that waits for it takes it over),\n"
    "  refused (another user made it first, or may write it: the store does not use it, and says\n"
    "  why on standard error), unusable (what is at its name is no semaphore) or missing (nobody\n"
    "  has used it yet). PID is - when unknown.\n"
    "  Exit status: 2 when a FILE names no lock (no user-settings folder, no file name).\n",
    {},
    {{"status", "FILE...", status}}};

}  // namespace cli

// SPDX-License-Identifier: MIT
// kvarutil lock: what is known of the locks of settings files, without taking them, and removing
// the unused ones of this user.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// The names lock_each_own() visits, in its order; false with errno set when it cannot.
bool own_locks(std::vector<std::string> &names) {
  return lock_each_own(
             [](const char *name, void *context) {
               static_cast<std::vector<std::string> *>(context)->push_back(name);
             },
             &names) >= 0;
}

// The locks an invocation names: for each operand its settings file's lock (empty when it names
// none), or with no operand every lock of this user, as "-" and the lock's name. False (after
// saying why) when this user's locks cannot be listed.
bool named_locks(const Invocation &call, std::vector<std::pair<std::string, std::string>> &locks) {
  if (call.operands.empty()) {
    std::vector<std::string> names;
    if (!own_locks(names)) {
      fail(kError, std::string("cannot list this user's locks: ") + std::strerror(errno));
      return false;
    }
    for (const std::string &name : names) locks.emplace_back("-", name);
    return true;
  }
  for (const std::string &file : call.operands) {
    const TPath path = file.empty() ? TPath() : settings_path(file);
    locks.emplace_back(file, path.isEmpty() ? std::string() : settings_lock_name(path));
  }
  return true;
}

// Says that `file` names no lock; kError.
int no_lock(const std::string &file) {
  return fail(kError,
              file + ": no lock: " +
                  (settings_path(file).isEmpty() ? "no user-settings folder (HOME is not set)"
                                                 : "no file name"));
}

// Writes FILE<TAB>LOCK<TAB> and what `line(file, name)` gives for every lock the invocation names
// (named_locks()); a FILE that names none is said, and makes the status kError.
int each_lock(const Invocation &call,
              const std::function<std::string(const std::string &, const std::string &)> &line) {
  std::vector<std::pair<std::string, std::string>> locks;
  if (!named_locks(call, locks)) return kError;
  int result = kOk;
  for (const auto &[file, name] : locks) {
    if (name.empty()) {
      result = no_lock(file);
      continue;
    }
    if (!write_out(file + "\t" + name + "\t" + line(file, name) + "\n")) return kError;
  }
  return result;
}

int status(const Invocation &call) {
  if (call.has("all") != call.operands.empty())
    return call.mistake(call.has("all") ? "--all takes no FILE" : "missing FILE");
  return each_lock(call, [](const std::string &file, const std::string &name) {
    const LockView view = look_at(name);
    if (!view.why.empty())
      fail(kOk, file + ": the lock " + name + " is not used: " + view.why +
                    "; the file's own lock serialises its saves and reads");
    return view.word + std::string("\t") + (view.holder != 0 ? std::to_string(view.holder) : "-");
  });
}

int clean(const Invocation &call) {
  return each_lock(call, [](const std::string &, const std::string &name) {
    int64_t user = 0;
    if (lock_clean(name.c_str(), &user) == 0) return std::string("removed\t-");
    const int error = errno;
    return "kept\t" + (error == EBUSY && user != 0 ? "in use by process " + std::to_string(user)
                       : error == EBUSY  ? "taken by a program that does not use this library"
                       : error == EPERM  ? std::string("not this user's")
                       : error == ENOENT ? std::string("missing")
                                         : std::string(std::strerror(error)));
  });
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
    "the state of settings files' locks, and removing unused ones",
    R"(  status prints FILE<TAB>LOCK<TAB>STATE<TAB>PID for each settings file (a path, or a bare name
  in the user-settings folder), without taking the lock; with --all, the same for every lock of
  this user, FILE being -. LOCK is the name of the file's lock: "/<user id><base name>", shared by
  all files of that name of one user, a semaphore in /dev/shm beside its holder table. STATE is
  free, held (by the live process PID), held-elsewhere (taken by a program that does not use this
  library, or by one between two steps), dead (left by the process PID, which died: the next
  process that waits for it takes it over), refused (another user made it first, or may write it:
  the store does not use it, and says why on standard error), unusable (what is at its name is no
  semaphore) or missing (nobody has used it yet). PID is - when unknown.
  clean removes the semaphore and holder table of each FILE's lock, or with no FILE of every lock
  of this user, that no live process holds or has open, and prints FILE<TAB>LOCK<TAB>removed<TAB>-
  or FILE<TAB>LOCK<TAB>kept<TAB>WHY for each. Another user's locks are never removed, and no
  semaphore without a holder table unless a FILE names it (it may be another program's).
  Exit status: 2 when a FILE names no lock (no user-settings folder, no file name), or when the
  locks of this user cannot be listed.
)",
    {{"all", 0, nullptr, "status: every lock of this user"}},
    {{"status", "[FILE...]", status}, {"clean", "[FILE...]", clean}}};

}  // namespace cli

// SPDX-License-Identifier: MIT
#include "kvarutil/c_lock.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/lock_core_internal.h"

int32_t Debug = 0;  // C linkage from the declaration in c_lock.h

namespace {

using kvarutil_lock::Holders;
using kvarutil_lock::Limit;

constexpr mode_t kCreateMode = 0640;

// The lock record behind a handle.
struct Lock {
  void *name;        // string record (ASCII) with the name the lock was created with
  char *opened;      // tracked copy of the name as it went to the system, for lock_destroy
  sem_t *sem;        // open semaphore, or SEM_FAILED when opening failed
  int32_t acquired;  // nested holds of this record; 0 when it holds nothing
  int32_t error;     // errno of the failed open; 0 when the semaphore is open
  Holders *holders;  // this record's entry in the holder table, or null (lock_core_internal.h)
  kvarutil_lock::SemaphoreFile file;  // what the semaphore's file is, once open
};

Lock *record(void *handle) { return static_cast<Lock *>(handle); }

bool valid(const Lock *pl) { return pl->sem != SEM_FAILED; }

// Prints one trace line while Debug is on. Flushed at once, so lines of several processes come out
// in the order they were written and a later fork does not print them again.
__attribute__((format(printf, 1, 2))) void trace(const char *format, ...) {
  if (Debug == 0) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

int pid() { return static_cast<int>(getpid()); }

// Opens the semaphore `name` as lock_init describes; on giving up, stores the error in `pl` and
// leaves pl->sem at SEM_FAILED. Returns true when this call created the semaphore held by this
// record.
//
// The creating call uses O_EXCL: when another process creates the name between our failed open
// and our creation, plain O_CREAT would open its semaphore and, with the acquire flag, count a hold
// that was never taken. On EEXIST the plain open is tried again and waits like any opener. Before
// a creation that holds the new semaphore, the record's entry says Taking, so that a death between
// the creation and the Holding that follows leaves a hold others can take over. A record that found
// no free entry in the table makes the semaphore free and takes it as any waiter does: no record
// holds without an entry (lock_core.cpp).
bool open_semaphore(Lock *pl, const char *name, bool open_only, bool acquire) {
  bool creating = false;
  bool tried_creating = false;
  bool held = false;
  for (;;) {
    if (creating) {
      // The open-only call took the name without EINVAL, so its table name is one the system takes
      // too.
      // A semaphore this call makes is this user's, and so it is only_mine() unless the mask
      // lets others write it; its table is claimed before it exists.
      if (pl->holders == nullptr)
        pl->holders = kvarutil_lock::holders_open(name, kCreateMode, true, true);
      held = acquire && !kvarutil_lock::without_entry(pl->holders);
      if (held) kvarutil_lock::record(pl->holders, kvarutil_lock::kTaking);
      pl->sem = kvarutil_lock::semaphore_open(name, O_CREAT | O_EXCL, kCreateMode, held ? 0u : 1u,
                                              &pl->file);
      if (held)
        kvarutil_lock::record(
            pl->holders, pl->sem != SEM_FAILED ? kvarutil_lock::kHolding : kvarutil_lock::kIdle);
    } else {
      pl->sem = kvarutil_lock::semaphore_open(name, 0, 0, 0, &pl->file);
    }
    if (pl->sem != SEM_FAILED) return creating && held;
    const int error = errno;
    if (error == EINTR) {
      trace("%d EINTR opening semaphore, try again.\n", pid());
    } else if (error == EEXIST && creating) {
      creating = false;
    } else if (error == EACCES || error == ENOENT) {
      if (open_only || tried_creating) {
        trace("%d EACCESS creating semaphore, fail\n", pid());
        pl->error = error;
        return false;
      }
      trace("%d EACCESS opening semaphore, trying again\n", pid());
      creating = true;
      tried_creating = true;
    } else {
      trace("%d Error opening semaphore: %s\n", pid(), std::strerror(error));
      pl->error = error;
      return false;
    }
  }
}

__attribute__((cold, noinline)) void trace_extra_release(const Lock *pl) {
  trace("%d !!!!! Error,  extra release for lock %p: %d\n", pid(), static_cast<void *>(pl->sem),
        pl->acquired);
}

}  // namespace

extern "C" void *lock_init(const char *name, int32_t open_only, int32_t acquire) {
  const char *text = name != nullptr ? name : "";
  Lock *pl = static_cast<Lock *>(memory_allocate(sizeof(Lock)));
  if (pl == nullptr) return nullptr;
  pl->name = str_from_cstr(text);
  void *utf8 = str_from_utf8(text);
  pl->opened = str_utf8_alloc(utf8);
  str_uninit(utf8);
  pl->sem = SEM_FAILED;
  pl->acquired = 0;
  pl->error = 0;
  pl->holders = nullptr;
  bool createdHeld = false;
  for (;;) {
    createdHeld = open_semaphore(pl, text, open_only != 0, acquire != 0);
    if (!valid(pl)) break;
    if (pl->holders == nullptr)
      pl->holders = kvarutil_lock::holders_open(text, kCreateMode, true, pl->file.mine);
    else
      pl->holders->ownSemaphore = pl->file.mine;  // claimed before another process made it
    // A semaphore removed since it was opened (lock_clean() sees claims only) is one that later
    // openers no longer get: the name is opened again.
    const int named = kvarutil_lock::semaphore_named(text, pl->file);
    if (named == 1) break;
    pl->error = named < 0 ? errno : 0;
    kvarutil_lock::holders_close(pl->holders, false);
    pl->holders = nullptr;
    kvarutil_lock::semaphore_close(pl->sem);
    pl->sem = SEM_FAILED;
    if (named < 0) break;
  }
  if (!valid(pl)) {
    kvarutil_lock::holders_close(pl->holders, false);
    pl->holders = nullptr;
  } else if (acquire != 0 &&
             (createdHeld || kvarutil_lock::take_without_limit(pl->holders, pl->sem))) {
    pl->acquired = 1;
  }
  trace("%d semaphore %s:%p\n", pid(), text, static_cast<void *>(pl->sem));
  return pl;
}

extern "C" int32_t lock_acquire(void *lock, int64_t limit) {
  Lock *pl = record(lock);
  if (pl == nullptr || !valid(pl)) return -1;
  if (pl->acquired > 0) {
    ++pl->acquired;
    return 0;
  }
  if (!(limit == 0 ? kvarutil_lock::take_without_limit(pl->holders, pl->sem)
                   : kvarutil_lock::take_within(pl->holders, pl->sem, limit, Limit::kWholeSteps)))
    return -1;
  pl->acquired = 1;
  return 0;
}

extern "C" int32_t lock_acquire_if_available(void *lock) {
  Lock *pl = record(lock);
  if (pl == nullptr || !valid(pl)) return -1;
  if (pl->acquired > 0) {
    ++pl->acquired;
    return 0;
  }
  if (!kvarutil_lock::take_now(pl->holders, pl->sem)) return -1;
  pl->acquired = 1;
  return 0;
}

extern "C" void lock_release(void *lock) {
  Lock *pl = record(lock);
  if (pl == nullptr) return;
  if (pl->acquired < 1) trace_extra_release(pl);
  if (!KVARUTIL_CHECK(pl->acquired > 0)) return;
  if (--pl->acquired == 0) kvarutil_lock::give(pl->holders, pl->sem);
}

extern "C" void lock_uninit(void *lock) {
  Lock *pl = record(lock);
  if (pl == nullptr) return;
  // Nested holds took the semaphore once: give it back once, through the last release. A child's
  // copy of a record its parent held at the fork leaves the parent's hold alone.
  if (pl->acquired > 0 && !kvarutil_lock::inherited(pl->holders)) {
    pl->acquired = 1;
    lock_release(pl);
  }
  kvarutil_lock::holders_close(pl->holders, false);
  if (valid(pl)) kvarutil_lock::semaphore_close(pl->sem);
  str_uninit(pl->name);
  memory_free(pl->opened);
  memory_free(pl);
}

extern "C" void lock_destroy(void *lock) {
  Lock *pl = record(lock);
  if (pl == nullptr || !valid(pl)) return;
  char *name = str_cstr_alloc(pl->name);
  trace("%d lock destroy: %p %s\n", pid(), static_cast<void *>(pl->sem),
        name != nullptr ? name : "");
  memory_free(name);
  // The name the semaphore was opened under: the stored ASCII copy differs from it for other
  // characters and would remove some other semaphore (or none) in its place.
  const char *opened = pl->opened != nullptr ? pl->opened : "";
  if (sem_unlink(opened) != 0) {
    const int error = errno;
    trace("%d sem_unlink failed with %d:%s", pid(), error, std::strerror(error));
  }
  kvarutil_lock::holders_unlink(opened);
}

extern "C" int32_t lock_errno(void *lock) {
  const Lock *pl = record(lock);
  return pl != nullptr ? pl->error : EINVAL;
}

extern "C" void *lock_name(void *lock) {
  const Lock *pl = record(lock);
  return pl != nullptr ? str_dup(pl->name) : nullptr;
}

namespace {

// The semaphore `name` and its holder table, opened to be looked at: nothing is created.
struct Look {
  explicit Look(const char *name)
      : sem(name != nullptr ? kvarutil_lock::semaphore_open(name, 0, 0, 0, &file) : SEM_FAILED),
        error(sem == SEM_FAILED ? (name != nullptr ? errno : EINVAL) : 0),
        holders(sem != SEM_FAILED ? kvarutil_lock::holders_open(name, kCreateMode, false, file.mine)
                                  : nullptr),
        tableError(holders == nullptr ? errno : 0) {}
  ~Look() {
    kvarutil_lock::holders_close(holders, false);
    if (sem != SEM_FAILED) kvarutil_lock::semaphore_close(sem);
  }
  Look(const Look &) = delete;
  Look &operator=(const Look &) = delete;

  kvarutil_lock::SemaphoreFile file{};
  sem_t *sem;
  int error;  // why the semaphore did not open
  Holders *holders;
  int tableError;  // why the table did not open (ENOENT: there is none)
};

}  // namespace

extern "C" int32_t lock_state(const char *name, int64_t *holder) {
  if (holder != nullptr) *holder = 0;
  const Look look(name);
  if (look.sem == SEM_FAILED) return look.file.exists ? LOCK_UNUSABLE : LOCK_MISSING;
  pid_t pid = 0;
  const kvarutil_lock::State state = kvarutil_lock::state_of(look.holders, look.sem, &pid);
  if (holder != nullptr) *holder = pid;
  switch (state) {
    case kvarutil_lock::State::kFree: return LOCK_FREE;
    case kvarutil_lock::State::kHeld: return LOCK_HELD;
    case kvarutil_lock::State::kLeftByDead: return LOCK_LEFT_BY_DEAD;
    case kvarutil_lock::State::kHeldUnknown: break;
  }
  return LOCK_HELD_ELSEWHERE;
}

extern "C" int32_t lock_private(const char *name, int64_t *owner) {
  if (owner != nullptr) *owner = -1;
  const Look look(name);
  if (look.sem == SEM_FAILED) {
    errno = look.error;
    return -1;
  }
  if (owner != nullptr) *owner = look.file.owner;
  // No table yet: the next opener makes one, which is this user's.
  const bool tableMine =
      look.holders != nullptr ? kvarutil_lock::is_private(look.holders) : look.tableError == ENOENT;
  return look.file.mine && tableMine ? 1 : 0;
}

extern "C" int32_t lock_remove(const char *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int removed = sem_unlink(name);
  const int error = errno;
  kvarutil_lock::holders_unlink(name);
  errno = error;
  return removed == 0 ? 0 : -1;
}

extern "C" int32_t lock_clean(const char *name, int64_t *user) {
  if (user != nullptr) *user = 0;
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = 0;
  const int error = kvarutil_lock::clean(name, &pid);
  if (user != nullptr) *user = pid;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

extern "C" int32_t lock_each_own(void (*visit)(const char *name, void *context), void *context) {
  if (visit == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return kvarutil_lock::each_own(visit, context);
}

// SPDX-License-Identifier: MIT
/// \file
/// Taking and giving back a POSIX named semaphore used as a lock, shared by the named locks
/// (c_lock) and the mutexes (KvarMutex), with the holder table beside the semaphore that lets the
/// other processes of this library take over the hold of a holder that died. Not installed.
///
/// The semaphore stays the lock that every program sees; the holder table only records, for each
/// open lock record of this library, which step of taking or giving back it is at. lock_core.cpp
/// opens with the analysis of the windows between those steps.
///
/// Both files live in the system's folder of shared memory, where every user may make files: they
/// are opened here, never through a link, and checked on the descriptor before they are mapped.
#ifndef KVARUTIL_LOCK_CORE_INTERNAL_H
#define KVARUTIL_LOCK_CORE_INTERNAL_H

#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace kvarutil_lock {

/// The step the limits of lock_acquire() are counted in, in microseconds.
constexpr int64_t kPollStep = 100;
/// The longest a waiter sleeps in the kernel before it looks at the holder table for a dead holder,
/// in microseconds: a give-back wakes it at once, a death does not.
constexpr int64_t kSliceStep = 2000;

/// How the limit of a timed wait counts.
enum class Limit {
  kWholeSteps,  ///< rounded up to whole kPollStep steps: a limit up to one step (or a negative
                ///< one) waits one step
  kExact        ///< as given
};

/// The step an entry of the holder table is at.
enum Phase : uint32_t {
  kIdle = 0,     ///< holds nothing and is not taking (also every entry of a new table)
  kTaking = 1,   ///< about to take the semaphore, or just took it
  kHolding = 2,  ///< holds the semaphore
  kGiving = 3,   ///< about to give the semaphore back, or just gave it
};

/// One entry of the holder table: written only by the record that has claimed it (and, once that
/// record's process has died, by the process that settles what it left).
struct Entry {
  std::atomic<uint32_t> phase;  ///< Phase
  std::atomic<int32_t> pid;     ///< the process that claimed the entry last
  std::atomic<uint64_t> takes;  ///< attempts to take, counted up before each; never goes back
};

/// The holder table: a page of shared memory beside the semaphore, zero when new. Entry i is
/// claimed by an open-file-description lock on byte i of the file, which the kernel drops when the
/// claiming process dies; byte kEntries is the lock of whoever settles the entries of dead
/// processes. The words after the entries are written by every process of the lock.
constexpr int kEntries = 255;
struct Table {
  Entry entries[kEntries];
  std::atomic<uint32_t> next;  ///< where the next claim starts looking (a hint)
  std::atomic<uint32_t> wake;  ///< moved by a give-back that may have sleepers; they sleep on it
  std::atomic<uint32_t> sleepers;  ///< waiters about to sleep on `wake` or asleep there (a hint)
  std::atomic<uint32_t> removing;  ///< set by lock_clean() from before it looks for claims until it
                                   ///< has removed the lock or given up (lock_core.cpp, removal)
};
static_assert(sizeof(Table) == 4096, "one page");

/// This record's claim on a holder table.
struct Holders {
  Table *table;       ///< the mapped table
  int fd;             ///< its open file description, which carries the locks; -1 once lost
  int index;          ///< the claimed entry; -1 while none is free (claimed again before each try)
  unsigned forks;     ///< the count of forks of this process's line when the entry was claimed
  bool ownSemaphore;  ///< the semaphore of this table is this user's alone (only_mine())
  int lost;           ///< why `fd` was lost in a forked child (an errno); 0 while it is held
  dev_t device;       ///< the table's file, to tell `fd` from another file under its number
  ino_t inode;
  Holders *next;  ///< the open claims of this process, for a forked child to let go of
  Holders *prev;
  char tableName[NAME_MAX + 2];  ///< the table's name, to open it again in a forked child
};

/// True when the file `st` is a plain file of this process's user that no one else may write, under
/// this one name: nobody else can change what it holds, shrink it or mix it with another lock's.
bool only_mine(const struct stat &st);

/// What the file of a semaphore is.
struct SemaphoreFile {
  bool exists;   ///< a file was found (and opened) at the semaphore's name
  uid_t owner;   ///< the user it belongs to, when it exists
  bool mine;     ///< only_mine(): no other user can take, give back or remove its hold
  dev_t device;  ///< the file's device and inode, when it exists
  ino_t inode;
};

/// Opens the semaphore `name` as sem_open(name, oflag, mode, value) does, `oflag` being 0 (an
/// existing one), O_CREAT (created free or, with `value` 0, taken when missing) or O_CREAT|O_EXCL
/// (only created), with the names and errors of sem_open. Unlike sem_open it never follows a link
/// (ELOOP), opens no device or pipe and maps no file that is not a plain file of a semaphore's
/// size (EINVAL, with file->exists set), and gives a file without its blocks (a sparse one) those
/// blocks first (ENOSPC when the system has no room), so that no store to it can fail with SIGBUS.
/// `file`, when not null, receives what the file is. Returns the semaphore, which semaphore_close()
/// unmaps, or SEM_FAILED with errno set.
sem_t *semaphore_open(const char *name, int oflag, mode_t mode, unsigned value,
                      SemaphoreFile *file);

/// Unmaps a semaphore of semaphore_open(); 0, or -1 with errno set.
int semaphore_close(sem_t *sem);

/// Whether the semaphore `file` that semaphore_open() mapped for `name` is still the file at that
/// name: 1 when it is; 0 when the name has gone or holds another file (the semaphore was removed,
/// by lock_clean() for one, after it was opened); -1 with errno set when the name cannot be looked
/// at. A record asks it once its entry is claimed (lock_core.cpp, removal) and opens the name
/// again for 0.
int semaphore_named(const char *name, const SemaphoreFile &file);

/// The name of the holder table of the semaphore `name`: the name followed by ".lck", or empty when
/// that would be longer than the system allows for such names.
bool table_name(const char *name, char *out, size_t size);

/// Opens the holder table of the semaphore `name` (with `create`, a missing one is created with the
/// permission bits `mode`), gives it its blocks when it has not all of them, and claims a free
/// entry; a table that lock_clean() is removing meanwhile is waited for and the name opened again
/// once it is gone (lock_core.cpp, removal); `ownSemaphore` says whether the semaphore is this user's alone (not known: false). Returns
/// a new claim that holders_close() gives back, without an entry when none is free
/// (without_entry()); or null (errno ENOENT when there is no table, EPERM when the file is not one
/// only_mine() accepts, another errno when it cannot be opened, given its blocks or mapped): the
/// semaphore is then taken and given back as it is, without a record that lets others take over a
/// dead hold.
Holders *holders_open(const char *name, mode_t mode, bool create, bool ownSemaphore = false);

/// True when `holders` has a table but no entry in it: the record takes the semaphore only once it
/// has claimed one (lock_core.cpp, a full table). False for null.
bool without_entry(const Holders *holders);

/// True when `holders` is the claim of a semaphore that is this user's alone, and so is its table:
/// no other user can take, give back or wedge the lock, and a holder that dies is taken over.
bool is_private(const Holders *holders);

/// Gives back the claim (null does nothing). With `held` (the record is closed while it still holds
/// the semaphore) the entry stays claimed until the process ends, so that no process takes over a
/// hold whose holder lives; then it is settled like any dead one.
void holders_close(Holders *holders, bool held);

/// True when `holders` was claimed before a fork of this process and has not been used here since:
/// a hold recorded through it was taken by the parent, whose it stays. False for null.
bool inherited(const Holders *holders);

/// Removes the holder table of the semaphore `name` from the system, beside sem_unlink. Processes
/// that have it open keep using it.
void holders_unlink(const char *name);

/// Records `phase` in this record's entry; a step of the protocol of lock_core.cpp.
void record(Holders *holders, Phase phase);

/// One try: takes `sem` when it is free (trying again after signals). True when taken.
bool take_now(Holders *holders, sem_t *sem);

/// Takes `sem` without limit, repeating after signals: false only when a wait failed for another
/// reason. The wait sleeps in the kernel; with a holder table it wakes at once when a record of this
/// library gives the semaphore back, and takes over the hold of a holder that died.
bool take_without_limit(Holders *holders, sem_t *sem);

/// Takes `sem` as take_without_limit() does, but gives up once `limit` microseconds (counted as
/// `rounding` says) have passed on the monotonic clock since the call: no try follows the sleep that
/// reaches the limit, however long the process slept past it. True when the semaphore was taken (or
/// the hold of a dead holder taken over); false on time-out or when a try failed other than for a
/// taken semaphore or a signal.
bool take_within(Holders *holders, sem_t *sem, int64_t limit, Limit rounding);

/// Gives `sem` back and wakes a waiter of this library. True when sem_post succeeded.
bool give(Holders *holders, sem_t *sem);

/// What is known of a lock without taking it.
enum class State {
  kFree,         ///< the semaphore is free
  kHeld,         ///< held by a live process of this library: `pid` is its id
  kHeldUnknown,  ///< taken by none this library knows of (another program, or one between steps)
  kLeftByDead,   ///< held by a process that died: `pid` is its id; the next waiter takes it over
};

/// The state of the semaphore `sem`, whose holder table `holders` is (may be null: nothing is known
/// of holders then). `pid` receives the holder's id for kHeld and kLeftByDead, 0 otherwise.
State state_of(Holders *holders, sem_t *sem, pid_t *pid);

/// lock_clean(): removes the semaphore `name` and its holder table when they are this user's and no
/// live process holds the lock or has it open. 0 when removed; otherwise an errno (EBUSY: in use,
/// `user` receiving the process id when one is known; EPERM: another user's; ENOENT: neither is
/// there) and nothing is removed.
int clean(const char *name, pid_t *user);

/// lock_each_own(): calls `visit` with the name of every lock of this library that belongs to this
/// user (a semaphore of this user with its table, or a file of a table's size whose semaphore is
/// gone), in byte order. The number visited, or -1 with errno set when the folder cannot be read.
int each_own(void (*visit)(const char *name, void *context), void *context);

}  // namespace kvarutil_lock

#endif

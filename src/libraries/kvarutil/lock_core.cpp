// SPDX-License-Identifier: MIT
// Taking and giving back a named semaphore, and taking over the hold of a holder that died.
//
// The divisions of this file, in order: the race analysis; the files in shared memory (opening,
// checking, making); the holder table (naming, claiming an entry, mapping, forks, closing); the
// steps of taking and giving back; settling what dead holders left; sleeping and waking; waiting;
// what is known of a lock.
//
// ---- Race analysis ----
//
// The semaphore is the lock: every program takes it with a wait and gives it back with a post, and
// this library does exactly that too. Beside it, the holder table has one entry per open record of
// this library. A record claims its entry with an open-file-description lock on the entry's byte,
// so "the entry's owner is alive" is a fact the kernel keeps: the lock goes when the owner's
// process dies (whatever the signal, whenever), and a new process that happens to get the same
// process id has no claim on it. Only the owner writes its entry, with plain stores (the fast path
// has no other cost). Steps, with what a death right after each leaves behind:
//
//   take:  T1 count the attempt, phase = Taking   dead Taking, semaphore untouched
//          T2 sem_trywait succeeds                dead Taking, semaphore taken by the dead one
//             (or fails: phase = Idle)            dead Taking or Idle, semaphore untouched
//          T3 phase = Holding                     dead Holding, semaphore taken by the dead one
//   give:  G1 phase = Giving                      dead Giving, semaphore still taken
//          G2 sem_post                            dead Giving, semaphore free (or the next one's)
//          G3 phase = Idle                        nothing left
//          G4 sleepers? wake + 1, wake one;      nothing left (every sleep ends with its slice)
//             none woken: sleepers - 1
//   wait:  W1 sleepers + 1                        sleepers one too high (below)
//          W2 read wake, then T1..T3              as after T1..T3, and sleepers one too high
//          W3 sleep until wake moves, or until    sleepers one too high, entry Idle
//             the slice (kSliceStep) ends
//          W4 sleepers - 1 (not below 0); W1      nothing left
//             again, or after a slice without a
//             wake, settle first
//
// The stores of T1 and G1 reach the other processes before the semaphore's own atomic instruction
// (on x86-64 a locked instruction drains the store buffer; elsewhere a fence is added), so a
// process that sees the semaphore taken by a process of this library also sees that process's
// Taking, Holding or Giving. A waiter takes the semaphore only by the try T2 and sleeps at Idle, so
// the windows T1..T3 and G1..G3 stay a few instructions long however long anybody waits.
//
// Sleeping and waking. A waiter sleeps in the kernel (a futex) on the table's wake word, not on the
// semaphore, so that taking stays the one short try. No give-back is lost on a waiter: W1 comes
// before its try and G2 before G4's look at sleepers (each pair ordered by a locked instruction),
// so either the give-back sees the sleeper and moves wake, which ends W3 at once whether the waiter
// is already asleep or not (the kernel compares wake with what W2 read), or it saw none, and then
// the post came before the waiter's try, which takes it. Correctness never rests on a wake: a sleep
// ends with its slice in any case. So a give-back that wakes one waiter who then loses its try to a
// newcomer, and a post by a program without this library (which wakes nobody), cost at most a
// slice, never a hold. One sleeper is woken per give-back: there is one hold to give.
//
// A waiter that dies between W1 and W4 leaves sleepers one too high, and every give-back would make
// a system call for it (many times the cost of an uncontended take and give-back): so a give-back
// whose wake woke nobody takes one off (unless the count moved meanwhile), and a dead waiter costs
// one call. The one taken off may be a live waiter not asleep yet: one that read wake before the
// move does not sleep, and one that read it after sleeps uncounted, so that the next give-back may
// not wake it (at worst it takes the lock at the end of its slice). W4 never takes the count below
// 0: a count taken off a live waiter is made good when a W4 next finds the count at 0.
//
// A waiter whose slice ended without a wake looks for dead holders. Under the settle lock (an
// open-file-description lock on the byte after the entries, so at most one settler at a time and
// none left behind by a dead one) it reads every entry, asks the kernel which of those not at Idle
// are still claimed, reads the semaphore's value, and reads every entry again. When anything
// changed, a live record moved and nothing is decided this round. The look at the claims comes
// between the two readings: a record gives its claim up only at Idle (or by dying), so an entry
// that reads the same around a look that found it unclaimed was left at that step by a death. A
// holder that gives back and closes its record just after the second reading would otherwise look
// dead at Holding, and its hold be taken over while the semaphore is free again: two holders. The
// value is read after the look, so that a record found dead did its last step on the semaphore
// before the value was read: a try that took it just before the death shows as a hold, never as a
// free lock whose dead Taking is set Idle (which would leave it taken for good). Not covered: a
// forked child's first give-back of a hold its parent took goes from Idle to Giving without
// counting an attempt; when it claims, between the look and the second reading, the entry that a
// record at Giving has just given up, the readings match and its live Giving is taken for a dead
// one. Otherwise:
// - any live entry at Taking, Holding or Giving: a live process holds the lock or is taking it;
//   nothing is done, however long it holds (a live holder is never overtaken);
// - value 1: no hold is real; the dead entries are set Idle;
// - value 0 and a dead entry at Holding: that hold is the one hold of the lock (two holds cannot
//   exist, so several dead Holding entries are copies of one, as a settler that died between its
//   own two stores below leaves). The waiter takes it over: its own entry becomes Holding, then
//   every dead entry Idle, and it returns holding the lock. Nothing is posted, so the semaphore
//   never rises above 1; a settler that dies between the two stores leaves two dead Holding
//   entries, one hold, settled as such by the next.
// - value 0, no dead Holding, a dead Taking: the window T1..T3. A death after T2 left the hold;
//   a death before T2 left none while the value 0 comes from another program. The two cannot be
//   told apart, and the window is a few instructions long: it is taken as a hold (taken over as
//   above), because the other answer wedges the lock for good. The other program is overtaken
//   only if it took the semaphore in those same few instructions.
// - value 0, only dead Giving: the window G1..G3. Before G2 the dead one still held; after G2
//   another program may have taken the semaphore (sem_post wakes it inside the call). As for
//   Taking, the two cannot be told apart and it is taken as a hold (taken over as above): taken
//   as given back, a death before the post would wedge the lock for good. The other program is
//   overtaken only if it took the semaphore in the few instructions after the post.
// - value 0 and no entry that is not Idle: another program holds the semaphore, or a record of
//   this library without a table (none could be opened or trusted). Nothing is done: such a hold
//   cannot be told from a live one.
// A dead holder is thus taken over by a waiter within one slice of the death, plus the settle.
//
// A full table. A record of this library never holds the semaphore without an entry: it could
// not be taken over if it died holding, and the lock would stay taken for good, even after every
// other record had gone. An open record without one (255 records of the name are open, or a forked
// child found none free) tries to claim one before each try and, while there is none, does not
// try: a wait goes on in slices until an entry is free, and lock_acquire_if_available() gives -1.
// The table does not grow instead: processes of earlier versions of this library use the same file
// with 255 entries and the settle byte after them. A record without a table takes the bare
// semaphore, as a program without this library does.
//
// Removal. lock_clean() removes a lock that no live record has open, and it sees only claims: a
// record that has opened the semaphore but not yet claimed its entry would keep a semaphore that
// later openers no longer get, and two processes would hold "the lock" at once. The steps of the
// clean and of such an opener, with what a death right after each leaves behind:
//
//   clean: C1 settle lock taken                   nothing left (the kernel gives it back)
//          C2 table marked `removing`             a stale mark (below)
//          C3 no claim but its own, not held      a stale mark
//             (or: mark cleared, go to C6)        nothing left
//          C4 semaphore unlinked                  a marked table without semaphore (below)
//          C5 table unlinked                      nothing left
//          C6 settle lock given back              nothing left
//   open:  O1 semaphore opened and mapped         nothing left
//          O2 table opened, entry claimed         as for any open record
//          O3 marked? wait for the settle lock:   as for any open record
//             table gone from its name: O2 again
//          O4 semaphore gone from its name or     as for any open record
//             another there: O1 again
//
// C2 comes before C3's look at the claims and O2's claim before O3's look at the mark, each pair
// ordered through the kernel's lock on the table's record locks: either the clean sees the claim
// and removes nothing, or the opener sees the mark and, once the clean is done (it holds the settle
// lock from C1 to C6), takes what is at the name then. An opener that opened the table only after
// C5 made a new one, and finds at O4 that its semaphore went at C4. A mark found under the settle
// lock on a table still at its name was left by a clean that gave up or died: the opener clears it
// (also on a table whose semaphore a dead clean removed, which the next semaphore of the name then
// uses). Not covered: a record without an entry (a full table) claims one later, unseen by a clean;
// a clean cannot run while 255 records have the lock open, but one that runs after they closed and
// before that record claims its entry leaves the record on the removed lock.
//
// Deaths elsewhere: a waiter that dies while it sleeps has its entry at Idle; one that dies while
// settling leaves the settle lock to the kernel and its own entry at Idle or Holding (the hold it
// took over, settled as above). A record closed while it holds keeps its entry claimed until its
// process ends, so the hold is not taken over while that process lives. A forked child would share
// the open file description, and with it keep the parent's entries claimed after the parent's
// death: at the fork, the child swaps each descriptor for one of its own (the one entry a record
// closed while holding keeps is not swapped: it stays claimed while a child forked after the close
// lives). Every descriptor is closed on exec, so an exec'd program, which forks without the
// library's handler (posix_spawn, vfork), keeps none. A child that uses a record opened before the
// fork first claims an entry of its own: the parent's entry is the parent's to write, and a hold of
// the child's recorded there would be set Idle by the parent's next failed try. Before that claim it
// checks that its descriptor is still its table's: a child may have closed every descriptor (a
// daemon does) and opened other files under their numbers, and a claim on one of those would record
// a hold that the others take for a dead one. The table is then opened again under its name; a
// record that cannot open it (no descriptor free) fails to take, as it may not hold without an
// entry, and closing the record closes no descriptor that is not its table's. A child's copy of
// a record its parent held at the fork is closed (or destroyed, as an exit's clean-up does) without
// giving the hold back: it is the parent's. An explicit release in the child still gives it back,
// as a hold handed over to the child. A semaphore removed without its table (by hand) leaves the
// table to the next semaphore of that name; dead Holding entries in it would be taken for the new
// semaphore's holder when that holder is another program.
//
// The table is trusted only when it is a plain file of this process's user that no one else may
// write, with no other name (another user may make the file first, under the name the semaphore
// will have, or link a table of this user's there). Any other file there leaves the lock without a
// table: it still excludes, but a dead holder is not taken over. Neither file is ever followed
// through a link, and neither is mapped before it has its blocks and, for the semaphore, the size
// of one: a store to a page the system has no room for, or beyond the end of a file, would end the
// process with SIGBUS. A table found short (its maker died before sizing it, or an earlier version
// made it without the words after the entries) is sized by the next opener; an entry whose phase
// is no step at all is claimed like an Idle one and, while dead, settled like a dead Giving one.
#include "kvarutil/internal/lock_core_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kvarutil/internal/byte_lock_internal.h"

namespace kvarutil_lock {

namespace {

constexpr char kShmFolder[] = "/dev/shm/";   // where shm_open and sem_open keep their files
constexpr char kSemaphorePrefix[] = "sem.";  // before a semaphore's name there
constexpr char kTableSuffix[] = ".lck";
constexpr off_t kSettleByte = kEntries;  // the byte of the settle lock, after the entries'

int64_t monotonic_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Makes this process's earlier stores to the table visible before the semaphore's next atomic
// instruction, and orders that instruction before the loads that follow it. On x86-64 the
// instruction is locked, which does both itself.
inline void order_around_semaphore() {
#if defined(__x86_64__) || defined(__i386__)
  std::atomic_signal_fence(std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// An open-file-description lock of one byte: F_OFD_SETLK with `type` (F_WRLCK or F_UNLCK), without
// waiting. True when granted.
bool set_byte_lock(int fd, off_t byte, short type) {
  struct flock lock = kvarutil_internal::one_byte(type, byte);
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when another open file description holds the lock of `byte`: the entry's owner lives.
bool byte_locked_elsewhere(int fd, off_t byte) {
  struct flock lock = kvarutil_internal::one_byte(F_WRLCK, byte);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // unknown: taken as alive
  return lock.l_type != F_UNLCK;
}

// ---- The files in shared memory ----

// A new open file description of the file open as `fd` (without its locks), or -1.
int reopen(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open(path, O_RDWR | O_CLOEXEC);
}

// The path of `fileName` in the folder of shared memory, its leading slashes dropped as shm_open
// drops them; empty when the rest is longer than a name may be.
struct ShmPath {
  explicit ShmPath(const char *fileName) {
    fileName += std::strspn(fileName, "/");
    const size_t length = std::strlen(fileName);
    text[0] = '\0';
    if (length > NAME_MAX) return;
    std::memcpy(text, kShmFolder, sizeof kShmFolder - 1);
    std::memcpy(text + sizeof kShmFolder - 1, fileName, length + 1);
  }
  char text[sizeof kShmFolder + NAME_MAX];
};

// Opens `fileName` in the folder of shared memory with `flags` (O_RDWR, O_CREAT) and, for a new
// file, the permission bits `mode`: never through a link, never waiting for a pipe or becoming a
// terminal, never inherited across exec. The descriptor, or -1 with errno set.
int open_shm(const char *fileName, int flags, mode_t mode) {
  const ShmPath path(fileName);
  if (path.text[0] == '\0') {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open(path.text, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

// The file name of the semaphore `name` in the folder of shared memory ("sem." and the name), by the
// name rules of sem_open: leading slashes dropped, no other slash, not empty. False with errno set
// (EINVAL, ENAMETOOLONG) for a name those rules refuse.
bool semaphore_file_name(const char *name, char (&out)[NAME_MAX + 1]) {
  while (*name == '/') ++name;
  if (*name == '\0' || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  if (std::snprintf(out, sizeof out, "%s%s", kSemaphorePrefix, name) >=
      static_cast<int>(sizeof out)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// True when the file `st` open as `fd` has its blocks for `size` bytes, given them now (and sized
// to `size` when shorter) if it had not; false with errno set when the system has no room.
bool has_blocks(int fd, const struct stat &st, size_t size) {
  if (st.st_size >= static_cast<off_t>(size) &&
      static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(size))
    return true;
  const int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error != 0) errno = error;
  return error == 0;
}

// The semaphore in the file open as `fd`, which this closes: mapped when it is a plain file of a
// semaphore's size with its blocks. SEM_FAILED with errno set otherwise.
sem_t *map_semaphore(int fd, SemaphoreFile *file) {
  struct stat st;
  void *mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0) {
    if (file != nullptr)
      *file = SemaphoreFile{true, st.st_uid, only_mine(st), st.st_dev, st.st_ino};
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(sem_t)))
      errno = EINVAL;
    else if (has_blocks(fd, st, sizeof(sem_t)))
      mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int error = errno;
  close(fd);
  if (mapped == MAP_FAILED) {
    errno = error;
    return SEM_FAILED;
  }
  return static_cast<sem_t *>(mapped);
}

// Makes the semaphore file `fileName` holding `value`, with the permission bits `mode` less the
// file-creation mask: written whole under no name, then linked in. Its descriptor, or -1 with errno
// set (EEXIST when the name is taken).
int make_semaphore(const char *fileName, mode_t mode, unsigned value) {
  const int fd = open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  sem_t initial;
  sem_init(&initial, 1, value);
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t written;
  do {
    written = pwrite(fd, &initial, sizeof initial, 0);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(sizeof initial) &&
      linkat(AT_FDCWD, self, AT_FDCWD, ShmPath(fileName).text, AT_SYMLINK_FOLLOW) == 0)
    return fd;
  const int error = written >= 0 && written < static_cast<ssize_t>(sizeof initial) ? ENOSPC : errno;
  close(fd);
  errno = error;
  return -1;
}

// ---- The holder table: claiming an entry ----

// Forks of this process's line, counted in each child; a claim made at another count was made by
// an ancestor.
std::atomic<unsigned> gForks{0};

// True when `entry` records no step of taking or giving back.
bool claimable(const Entry &entry) {
  const uint32_t phase = entry.phase.load(std::memory_order_acquire);
  return phase == kIdle || phase > kGiving;
}

// Claims a free entry of `table` through `fd`, recording this process's id in it. The entry's
// index, or -1 when none is free.
int claim_entry(Table *table, int fd) {
  // Start after the last entry claimed (by any process), so that opening the k-th record of a
  // name does not try the k - 1 entries of the open ones again.
  const int first = static_cast<int>(table->next.load(std::memory_order_relaxed) % kEntries);
  for (int k = 0; k < kEntries; ++k) {
    const int index = (first + k) % kEntries;
    Entry &entry = table->entries[index];
    // An entry a dead process left at another step keeps that record until it is settled; one
    // that holds no step at all (a table overwritten with garbage) records nothing.
    if (!claimable(entry)) continue;
    if (!set_byte_lock(fd, index, F_WRLCK)) continue;
    if (!claimable(entry)) {
      set_byte_lock(fd, index, F_UNLCK);
      continue;
    }
    entry.pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
    table->next.store(static_cast<uint32_t>(index + 1), std::memory_order_relaxed);
    return index;
  }
  return -1;
}

// True when the descriptor of `holders` is its table's: a forked child may have closed it (a
// daemon closes every descriptor) and opened another file under its number.
bool holds_table(const Holders &holders) {
  struct stat st;
  return holders.fd >= 0 && fstat(holders.fd, &st) == 0 && st.st_dev == holders.device &&
         st.st_ino == holders.inode;
}

// The table of `holders` opened again under its name, only when it is still the file that is
// mapped: a descriptor, or -1 with errno set.
int open_table_again(const Holders &holders) {
  const int fd = open_shm(holders.tableName, O_RDWR, 0);
  if (fd < 0) return -1;
  Holders opened = holders;
  opened.fd = fd;
  if (holds_table(opened)) return fd;
  close(fd);
  errno = ENOENT;
  return -1;
}

// Claims an entry for `holders` again: in a child forked since it was claimed (`forks` is this
// process's count), through the child's own open file description (the fork handler below made it;
// it is looked at again, and the table opened again under its name when it is no longer the
// table's), and for a record without an entry, once more.
__attribute__((cold, noinline)) void claim_again(Holders *holders, unsigned forks) {
  if (holders->forks != forks) {
    holders->forks = forks;
    // Another file under the number is left alone: it is the child's.
    if (!holds_table(*holders)) holders->fd = open_table_again(*holders);
    holders->lost = holders->fd >= 0 ? 0 : errno;
  }
  holders->index = holders->fd >= 0 ? claim_entry(holders->table, holders->fd) : -1;
}

// The claim to use in this process, claimed again when a fork came since or it has no entry
// (claim_again()). Null when there is no table.
inline Holders *current(Holders *holders) {
  if (holders == nullptr) return nullptr;
  const unsigned forks = gForks.load(std::memory_order_relaxed);
  if (__builtin_expect(holders->forks != forks || holders->index < 0, 0))
    claim_again(holders, forks);
  return holders;
}

// The entry of the claim `holders`, or null when it has none.
Entry *entry_of(Holders *holders) {
  return holders != nullptr && holders->index >= 0 ? &holders->table->entries[holders->index]
                                                   : nullptr;
}

// ---- The steps of taking and giving back ----

// Records `phase` in the entry of the claim `holders` (none: nothing), before the semaphore's next
// atomic instruction.
void note(Holders *holders, Phase phase) {
  Entry *mine = entry_of(holders);
  if (mine == nullptr) return;
  if (phase == kTaking)
    mine->takes.store(mine->takes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  mine->phase.store(phase, std::memory_order_release);
  order_around_semaphore();
}

// The outcome of one try.
enum class Try { kTaken, kBusy, kFailed };

// One try (T1..T3). A record with a table but no entry in it does not try (a full table, above);
// one that lost its table's descriptor in a forked child fails.
Try try_take(Holders *holders, sem_t *sem) {
  if (holders != nullptr && holders->index < 0) {
    if (holders->fd >= 0) return Try::kBusy;
    errno = holders->lost;
    return Try::kFailed;
  }
  note(holders, kTaking);
  for (;;) {
    if (sem_trywait(sem) == 0) {
      if (Entry *mine = entry_of(holders)) mine->phase.store(kHolding, std::memory_order_release);
      return Try::kTaken;
    }
    if (errno != EINTR) break;
  }
  const Try outcome = errno == EAGAIN ? Try::kBusy : Try::kFailed;
  if (Entry *mine = entry_of(holders)) mine->phase.store(kIdle, std::memory_order_release);
  return outcome;
}

// ---- Settling what dead holders left ----

int sem_value(sem_t *sem) {
  int value = 0;
  return sem_getvalue(sem, &value) == 0 ? value : -1;
}

// One reading of every entry's phase and attempt count.
struct Snapshot {
  uint32_t phase[kEntries];
  uint64_t takes[kEntries];
  void read(const Table &table) {
    for (int i = 0; i < kEntries; ++i) {
      phase[i] = table.entries[i].phase.load(std::memory_order_acquire);
      takes[i] = table.entries[i].takes.load(std::memory_order_acquire);
    }
  }
  bool operator==(const Snapshot &other) const {
    return std::memcmp(phase, other.phase, sizeof phase) == 0 &&
           std::memcmp(takes, other.takes, sizeof takes) == 0;
  }
};

// What the settle lock's holder found: live activity, or the dead entries and their phases.
struct Findings {
  bool consistent = false;  // nothing moved while the table and the value were read
  bool liveBusy = false;    // a live entry is taking, holding or giving
  int value = -1;
  int holding = -1;  // a dead entry at Holding, or -1
  int taking = -1;   // a dead entry at Taking, or -1
  int giving = -1;   // a dead entry at Giving, or -1
  int livePid = 0;   // the live holder's process id, when liveBusy
  int deadPid = 0;   // the dead holder's process id: of `holding`, else `taking`, else `giving`
  int dead[kEntries];
  int deadCount = 0;
};

// Reads the table and the value under the settle lock and sorts the entries (the analysis above):
// the claims are looked at between the two readings of the table, and before the value.
void survey(Holders *holders, sem_t *sem, Findings &found) {
  Snapshot before, after;
  const Table &table = *holders->table;
  before.read(table);
  bool alive[kEntries] = {};
  for (int i = 0; i < kEntries; ++i) {
    if (i != holders->index && before.phase[i] != kIdle)
      alive[i] = byte_locked_elsewhere(holders->fd, i);
  }
  found.value = sem_value(sem);
  after.read(table);
  found.consistent = before == after;
  if (!found.consistent) return;
  for (int i = 0; i < kEntries; ++i) {
    if (i == holders->index || after.phase[i] == kIdle) continue;
    const int pid = table.entries[i].pid.load(std::memory_order_relaxed);
    if (alive[i]) {
      found.liveBusy = true;
      if (found.livePid == 0 || after.phase[i] != kTaking) found.livePid = pid;
      continue;
    }
    found.dead[found.deadCount++] = i;
    if (after.phase[i] == kHolding && found.holding < 0) found.holding = i;
    if (after.phase[i] == kTaking && found.taking < 0) found.taking = i;
    if (after.phase[i] == kGiving && found.giving < 0) found.giving = i;
  }
  const int left = found.holding >= 0  ? found.holding
                   : found.taking >= 0 ? found.taking
                                       : found.giving;
  if (left >= 0) found.deadPid = table.entries[left].pid.load(std::memory_order_relaxed);
}

// Settles the entries of dead processes (the analysis above) and, when the lock's one hold belongs
// to one of them, takes it over for this record. True when this record now holds the semaphore.
bool settle(Holders *holders, sem_t *sem) {
  if (!set_byte_lock(holders->fd, kSettleByte, F_WRLCK)) return false;  // another process settles
  Findings found;
  survey(holders, sem, found);
  bool taken = false;
  if (found.consistent && !found.liveBusy && found.value >= 0 && found.deadCount > 0) {
    if (found.value == 0 && (found.holding >= 0 || found.taking >= 0 || found.giving >= 0)) {
      Entry *mine = entry_of(holders);
      mine->takes.store(mine->takes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      mine->phase.store(kHolding, std::memory_order_release);
      taken = true;
    }
    for (int i = 0; i < found.deadCount; ++i)
      holders->table->entries[found.dead[i]].phase.store(kIdle, std::memory_order_release);
  }
  set_byte_lock(holders->fd, kSettleByte, F_UNLCK);
  return taken;
}

// ---- Sleeping and waking ----

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word");

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const struct timespec *until) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, until, nullptr,
                 FUTEX_BITSET_MATCH_ANY);
}

struct timespec at_us(int64_t us) {
  return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
}

// W3: sleeps until the wake word of `table` differs from `seen`, or until `until` (microseconds on
// the monotonic clock). True when a give-back moved the word; false when the sleep ran to its end,
// or a signal ended it (so that signals that come faster than a slice cannot keep a waiter from
// looking for a dead holder).
bool sleep_on(Table *table, uint32_t seen, int64_t until) {
  const struct timespec at = at_us(until);
  return futex(&table->wake, FUTEX_WAIT_BITSET, seen, &at) == 0 || errno == EAGAIN;
}

// G4: after a post, wakes one sleeper when there may be one; when none was asleep, one is taken off
// the count (a waiter that died counted, or one not asleep yet: the analysis above).
void wake_one(Table *table) {
  order_around_semaphore();
  uint32_t sleepers = table->sleepers.load(std::memory_order_seq_cst);
  if (sleepers == 0) return;
  table->wake.fetch_add(1, std::memory_order_seq_cst);
  if (futex(&table->wake, FUTEX_WAKE, 1, nullptr) == 0)
    table->sleepers.compare_exchange_strong(sleepers, sleepers - 1, std::memory_order_seq_cst);
}

// W4: one sleeper fewer, where a give-back that woke nobody has not taken this one off already.
void leave_sleepers(Table *table) {
  uint32_t sleepers = table->sleepers.load(std::memory_order_seq_cst);
  while (sleepers > 0 && !table->sleepers.compare_exchange_weak(sleepers, sleepers - 1,
                                                                std::memory_order_seq_cst)) {
  }
}

// ---- Waiting ----

constexpr int64_t kNoDeadline = INT64_MAX;

// W1..W4 until the semaphore is taken (or the hold of a dead holder taken over), until `deadline`
// (microseconds on the monotonic clock; kNoDeadline: never) has passed, or until a try fails:
// false then. No try follows the sleep that reaches the deadline.
bool wait_with_table(Holders *holders, sem_t *sem, int64_t deadline) {
  Table *table = holders->table;
  for (;;) {
    table->sleepers.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = table->wake.load(std::memory_order_seq_cst);
    const Try outcome = try_take(current(holders), sem);
    bool woken = true;
    if (outcome == Try::kBusy) {
      const int64_t now = monotonic_us();
      if (now < deadline) woken = sleep_on(table, seen, std::min(now + kSliceStep, deadline));
    }
    leave_sleepers(table);
    if (outcome != Try::kBusy) return outcome == Try::kTaken;
    if (monotonic_us() >= deadline) return false;
    if (!woken && holders->index >= 0 && settle(holders, sem)) return true;
  }
}

// Waits for the bare semaphore, in the kernel, until `deadline` as above, repeating after signals.
bool wait_bare(sem_t *sem, int64_t deadline) {
  const struct timespec at = at_us(deadline);
  while ((deadline == kNoDeadline ? sem_wait(sem) : sem_clockwait(sem, CLOCK_MONOTONIC, &at)) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The first try, then the wait: the clock is read only when the first try found the semaphore
// taken, so that an uncontended take costs no more than the try. `limit` in microseconds from then
// (a negative one: no limit).
bool take(Holders *holders, sem_t *sem, int64_t limit) {
  holders = current(holders);
  const Try outcome = try_take(holders, sem);
  if (outcome != Try::kBusy) return outcome == Try::kTaken;
  // A limit that reaches past the end of the clock is none.
  const int64_t now = monotonic_us();
  const int64_t deadline = limit < 0 || limit >= kNoDeadline - now ? kNoDeadline : now + limit;
  return holders != nullptr ? wait_with_table(holders, sem, deadline) : wait_bare(sem, deadline);
}

}  // namespace

// ---- The holder table: naming, mapping, forks, closing ----

bool table_name(const char *name, char *out, size_t size) {
  const size_t length = std::strlen(name);
  // The system drops the leading slashes of both names: the longest semaphore name ("sem." and
  // the rest) makes a table name just as long.
  const size_t slashes = std::strspn(name, "/");
  if (length + sizeof kTableSuffix > size || length - slashes + sizeof kTableSuffix - 1 > NAME_MAX)
    return false;
  std::memcpy(out, name, length);
  std::memcpy(out + length, kTableSuffix, sizeof kTableSuffix);
  return true;
}

bool only_mine(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// The tables this process has mapped, by the file they map: each is mapped once however many
// records use it, and kept for a while after its last record closes, because mapping and unmapping
// cost more than the semaphore's own opening. A file removed and made again is another file (its
// inode differs while the old one is still mapped). Records of several threads may open at once.
struct Mapping {
  dev_t device;
  ino_t inode;
  Table *table;      // null: the slot is free
  int users;         // records using it
  uint64_t lastUse;  // for choosing which unused mapping goes first
};
constexpr int kMappings = 64;
constexpr int kKeptUnused = 8;
std::mutex gMappingsMutex;
Mapping gMappings[kMappings];
uint64_t gUses = 0;
Holders *gClaims = nullptr;  // the open claims of this process, under gMappingsMutex

// Around a fork, the mappings' mutex is held by the forking thread, so that the child does not
// start with it taken by a thread it does not have. The child swaps each claim's descriptor for one
// of its own: the parent's open file description, kept open by the child, would keep the parent's
// entries claimed after the parent's death.
void before_fork() { gMappingsMutex.lock(); }
void after_fork_in_parent() { gMappingsMutex.unlock(); }
void after_fork_in_child() {
  for (Holders *holders = gClaims; holders != nullptr; holders = holders->next) {
    if (holders->fd < 0) continue;
    const int fd = reopen(holders->fd);
    close(holders->fd);
    holders->fd = fd;
  }
  gMappingsMutex.unlock();
  gForks.fetch_add(1, std::memory_order_relaxed);
}

// The handlers are registered when the library is loaded, before any thread can be opening a
// lock: registered by the first opening, a fork by another thread meanwhile would leave the child
// waiting for good for a registration that only the parent goes on with.
const int gForkHandlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

void add_claim(Holders *holders) {
  std::lock_guard<std::mutex> guard(gMappingsMutex);
  holders->prev = nullptr;
  holders->next = gClaims;
  if (gClaims != nullptr) gClaims->prev = holders;
  gClaims = holders;
}

void remove_claim(Holders *holders) {
  std::lock_guard<std::mutex> guard(gMappingsMutex);
  if (holders->prev != nullptr)
    holders->prev->next = holders->next;
  else
    gClaims = holders->next;
  if (holders->next != nullptr) holders->next->prev = holders->prev;
}

// The table in `fd`, made whole when short (a new table is zero, every entry Idle), mapped or
// found mapped. Null with errno set on failure (EPERM: not a file to trust).
Table *map_table(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  // Whoever else could write it could clear a live holder's entry (and let a second holder in) or
  // shrink it under the mapping (and crash every holder on its next store); a table also linked
  // under another lock's name would mix the holders of two locks.
  if (!only_mine(st)) {
    errno = EPERM;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(gMappingsMutex);
  ++gUses;
  int unused = 0, oldest = -1, free = -1;
  for (int i = 0; i < kMappings; ++i) {
    Mapping &m = gMappings[i];
    if (m.table == nullptr) {
      if (free < 0) free = i;
      continue;
    }
    if (m.device == st.st_dev && m.inode == st.st_ino) {
      ++m.users;
      m.lastUse = gUses;
      return m.table;
    }
    if (m.users == 0) {
      ++unused;
      if (oldest < 0 || m.lastUse < gMappings[oldest].lastUse) oldest = i;
    }
  }
  if (!has_blocks(fd, st, sizeof(Table))) return nullptr;
  // Mapped through a description of its own: a mapping keeps the description it was made through
  // open, and with it every lock on it, as long as the mapping lasts (in forked children too), so
  // none is mapped through `fd`, which carries the claims.
  const int mapFd = reopen(fd);
  if (mapFd < 0) return nullptr;
  void *mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, mapFd, 0);
  const int error = errno;
  close(mapFd);
  errno = error;
  if (mapped == MAP_FAILED) return nullptr;
  if (oldest >= 0 && (unused >= kKeptUnused || free < 0)) {
    munmap(gMappings[oldest].table, sizeof(Table));
    gMappings[oldest].table = nullptr;
    free = oldest;
  }
  if (free >= 0)
    gMappings[free] = Mapping{st.st_dev, st.st_ino, static_cast<Table *>(mapped), 1, gUses};
  return static_cast<Table *>(mapped);  // with every slot in use, mapped for this record alone
}

void unmap_table(Table *table) {
  std::lock_guard<std::mutex> guard(gMappingsMutex);
  for (Mapping &m : gMappings) {
    if (m.table == table) {
      --m.users;
      return;
    }
  }
  munmap(table, sizeof(Table));
}

// What became of a table that lock_clean() may be removing.
enum class Removal { kNone, kRemoved, kFailed };

// Whether the table `table` open as `fd` (its file name `tableName`), in which this record has
// just claimed an entry or found none, is being removed (the removal in the race analysis): while
// it is marked, its cleaner is waited for; a table still at its name after that is kept, and a mark
// a dead cleaner left is cleared. kFailed with errno set when that cannot be found out.
Removal removal_of(Table *table, int fd, const char *tableName) {
  if (table->removing.load(std::memory_order_seq_cst) == 0) return Removal::kNone;
  struct flock settle = kvarutil_internal::one_byte(F_WRLCK, kSettleByte);
  while (fcntl(fd, F_OFD_SETLKW, &settle) != 0)
    if (errno != EINTR) return Removal::kFailed;
  struct stat held, named;
  Removal removal = Removal::kFailed;
  if (fstat(fd, &held) == 0) {
    if (fstatat(AT_FDCWD, ShmPath(tableName).text, &named, AT_SYMLINK_NOFOLLOW) == 0)
      removal = named.st_dev == held.st_dev && named.st_ino == held.st_ino ? Removal::kNone
                                                                           : Removal::kRemoved;
    else if (errno == ENOENT)
      removal = Removal::kRemoved;
  }
  const int error = errno;
  if (removal == Removal::kNone) table->removing.store(0, std::memory_order_seq_cst);
  set_byte_lock(fd, kSettleByte, F_UNLCK);
  errno = error;
  return removal;
}

}  // namespace

Holders *holders_open(const char *name, mode_t mode, bool create, bool ownSemaphore) {
  char tableName[NAME_MAX + 2];
  if (gForkHandlers != 0 || !table_name(name, tableName, sizeof tableName)) {
    errno = gForkHandlers != 0 ? gForkHandlers : ENAMETOOLONG;
    return nullptr;
  }
  for (;;) {
    const int fd = open_shm(tableName, O_RDWR | (create ? O_CREAT : 0), mode);
    if (fd < 0) return nullptr;
    Table *table = map_table(fd);
    // No entry free: the claim is made without one, and tries again before each try to take.
    const int index = table != nullptr ? claim_entry(table, fd) : -1;
    const Removal removal = table != nullptr ? removal_of(table, fd, tableName) : Removal::kFailed;
    struct stat st;
    if (removal == Removal::kNone && fstat(fd, &st) == 0) {
      Holders *holders = new (std::nothrow)
          Holders{table,        fd,      index,     gForks.load(std::memory_order_relaxed),
                  ownSemaphore, 0,       st.st_dev, st.st_ino,
                  nullptr,      nullptr, {}};
      if (holders != nullptr) {
        std::memcpy(holders->tableName, tableName, sizeof tableName);
        add_claim(holders);
        return holders;
      }
      errno = ENOMEM;
    }
    const int error = errno;
    if (table != nullptr) unmap_table(table);
    close(fd);  // gives the claim back
    errno = error;
    if (removal != Removal::kRemoved) return nullptr;
  }
}

bool without_entry(const Holders *holders) { return holders != nullptr && holders->index < 0; }

bool is_private(const Holders *holders) { return holders != nullptr && holders->ownSemaphore; }

bool inherited(const Holders *holders) {
  return holders != nullptr && holders->forks != gForks.load(std::memory_order_relaxed);
}

void holders_close(Holders *holders, bool held) {
  if (holders == nullptr) return;
  // A child closing a record of its parent's that it never used leaves the parent's entry alone.
  const bool fromParent = inherited(holders);
  remove_claim(holders);
  if (!held || fromParent) {
    if (Entry *mine = fromParent ? nullptr : entry_of(holders))
      mine->phase.store(kIdle, std::memory_order_release);
    if (holds_table(*holders)) close(holders->fd);
    unmap_table(holders->table);
  }
  // Held: the descriptor and the mapping stay open, and with them the claim, until the process
  // ends.
  delete holders;
}

void holders_unlink(const char *name) {
  char tableName[NAME_MAX + 2];
  if (table_name(name, tableName, sizeof tableName)) shm_unlink(tableName);
}

// ---- The semaphore ----

sem_t *semaphore_open(const char *name, int oflag, mode_t mode, unsigned value,
                      SemaphoreFile *file) {
  if (file != nullptr) *file = SemaphoreFile{false, 0, false, 0, 0};
  char fileName[NAME_MAX + 1];
  if (!semaphore_file_name(name, fileName)) return SEM_FAILED;
  for (;;) {
    if ((oflag & O_EXCL) == 0) {
      const int fd = open_shm(fileName, O_RDWR, 0);
      if (fd >= 0) return map_semaphore(fd, file);
      // A link or a folder is there, and is no semaphore; whose it is, no descriptor tells.
      if (file != nullptr && (errno == ELOOP || errno == EISDIR))
        *file = SemaphoreFile{true, static_cast<uid_t>(-1), false, 0, 0};
      if (errno != ENOENT || (oflag & O_CREAT) == 0) return SEM_FAILED;
    }
    // Made whole under no name and then linked in, so that nobody ever opens a part-made one.
    const int fd = make_semaphore(fileName, mode, value);
    if (fd >= 0) return map_semaphore(fd, file);
    if (errno != EEXIST || (oflag & O_EXCL) != 0) return SEM_FAILED;
  }
}

int semaphore_close(sem_t *sem) { return munmap(sem, sizeof(sem_t)); }

int semaphore_named(const char *name, const SemaphoreFile &file) {
  char fileName[NAME_MAX + 1];
  if (!semaphore_file_name(name, fileName)) return -1;
  // The mapping keeps the opened file alive, so no new file can have its inode meanwhile.
  struct stat st;
  if (fstatat(AT_FDCWD, ShmPath(fileName).text, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : -1;
  return st.st_dev == file.device && st.st_ino == file.inode ? 1 : 0;
}

// ---- Taking and giving back ----

void record(Holders *holders, Phase phase) { note(current(holders), phase); }

bool take_now(Holders *holders, sem_t *sem) {
  return try_take(current(holders), sem) == Try::kTaken;
}

bool take_without_limit(Holders *holders, sem_t *sem) { return take(holders, sem, -1); }

bool take_within(Holders *holders, sem_t *sem, int64_t limit, Limit rounding) {
  // Whole steps: the limit is rounded up to the next step, and a limit below one step is one step;
  // one within a step of the largest stays the largest.
  if (rounding == Limit::kWholeSteps && limit <= INT64_MAX - kPollStep)
    limit = std::max<int64_t>(1, (limit + kPollStep - 1) / kPollStep) * kPollStep;
  return take(holders, sem, std::max<int64_t>(limit, 0));
}

bool give(Holders *holders, sem_t *sem) {
  holders = current(holders);
  note(holders, kGiving);
  const bool given = sem_post(sem) == 0;
  if (Entry *mine = entry_of(holders))
    mine->phase.store(given ? kIdle : kHolding, std::memory_order_release);
  if (given && holders != nullptr) wake_one(holders->table);
  return given;
}

// ---- What is known of a lock ----

State state_of(Holders *holders, sem_t *sem, pid_t *pid) {
  holders = current(holders);
  *pid = 0;
  if (holders == nullptr) return sem_value(sem) > 0 ? State::kFree : State::kHeldUnknown;
  for (;;) {
    Findings found;
    survey(holders, sem, found);
    if (!found.consistent) continue;
    if (found.value > 0) return State::kFree;
    if (found.liveBusy) {
      *pid = found.livePid;
      return State::kHeld;
    }
    if (found.deadPid != 0) {
      *pid = found.deadPid;
      return State::kLeftByDead;
    }
    return State::kHeldUnknown;
  }
}

// ---- Cleaning up a user's locks ----

namespace {

// A live record of this library other than `holders`' own that has the lock open (its entry
// claimed): its process id, or 0 when there is none.
pid_t open_elsewhere(Holders *holders) {
  for (int i = 0; i < kEntries; ++i) {
    if (i != holders->index && byte_locked_elsewhere(holders->fd, i))
      return holders->table->entries[i].pid.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

int clean(const char *name, pid_t *user) {
  *user = 0;
  SemaphoreFile file;
  sem_t *sem = semaphore_open(name, 0, 0, 0, &file);
  const int semError = sem == SEM_FAILED ? errno : 0;
  // Another user's semaphore, one this user may not open, and a link or a folder at the name are
  // left alone; so is the lock of a table that is not this user's.
  if ((file.exists && file.owner != geteuid()) || semError == EACCES) {
    if (sem != SEM_FAILED) semaphore_close(sem);
    return EPERM;
  }
  Holders *holders = holders_open(name, 0, false, file.mine);
  const int tableError = holders == nullptr ? errno : 0;
  int result = 0;
  if (holders == nullptr && tableError != ENOENT)
    result = tableError;
  else if (!file.exists && holders == nullptr)
    result = semError != 0 ? semError : ENOENT;
  // Under the settle lock no waiter takes a dead holder's hold over while the lock is looked at.
  const bool settling = holders != nullptr && set_byte_lock(holders->fd, kSettleByte, F_WRLCK);
  // Marked before the claims are looked at: a record that claims an entry after the look finds the
  // mark (the removal in the race analysis).
  if (settling) holders->table->removing.store(1, std::memory_order_seq_cst);
  if (result == 0 && holders != nullptr && !settling) result = EBUSY;
  if (result == 0 && holders != nullptr && (*user = open_elsewhere(holders)) != 0) result = EBUSY;
  if (result == 0 && sem != SEM_FAILED) {
    pid_t pid = 0;
    const State state = state_of(holders, sem, &pid);
    if (state == State::kHeld || state == State::kHeldUnknown) {
      *user = pid;
      result = EBUSY;
    }
  }
  if (result == 0) {
    if (file.exists) sem_unlink(name);
    if (holders != nullptr) holders_unlink(name);
  } else if (settling) {
    holders->table->removing.store(0, std::memory_order_seq_cst);
  }
  if (settling) set_byte_lock(holders->fd, kSettleByte, F_UNLCK);
  holders_close(holders, false);
  if (sem != SEM_FAILED) semaphore_close(sem);
  return result;
}

int each_own(void (*visit)(const char *name, void *context), void *context) {
  DIR *dir = opendir(kShmFolder);
  if (dir == nullptr) return -1;
  const size_t prefix = sizeof kSemaphorePrefix - 1, suffix = sizeof kTableSuffix - 1;
  // This user's plain files, by name: only those of this library's locks are visited. A table
  // without its semaphore has the size of one (or of one of the earlier version, without the words
  // after the entries): other programs keep files of such names here too.
  const auto own = [&dir](const std::string &entry, bool tableSized) {
    struct stat st;
    return fstatat(dirfd(dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (!tableSized || st.st_size == static_cast<off_t>(sizeof(Table)) ||
            st.st_size == static_cast<off_t>(sizeof Table::entries));
  };
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string file = entry->d_name;
    // A semaphore with a table of this library beside it, and a table whose semaphore is gone. A
    // bare semaphore may be another program's.
    if (file.compare(0, prefix, kSemaphorePrefix) == 0) {
      const std::string base = file.substr(prefix);
      if (own(file, false) && own(base + kTableSuffix, false)) names.push_back("/" + base);
    } else if (file.size() > suffix &&
               file.compare(file.size() - suffix, suffix, kTableSuffix) == 0) {
      const std::string base = file.substr(0, file.size() - suffix);
      if (own(file, true) &&
          access((kShmFolder + std::string(kSemaphorePrefix) + base).c_str(), F_OK) != 0)
        names.push_back("/" + base);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) visit(name.c_str(), context);
  return static_cast<int>(names.size());
}

}  // namespace kvarutil_lock

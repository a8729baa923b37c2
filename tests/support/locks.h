// SPDX-License-Identifier: MIT
// Helpers for tests of cross-process locks: semaphore names cleaned up even when a test fails, the
// value of a semaphore, and a lock held by another process until the test lets it go.
#ifndef KVTEST_LOCKS_H
#define KVTEST_LOCKS_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "support/child.h"

namespace kvtest {

// A unique semaphore name ("/kvtest-<pid>-<n>", or unique_name(stem)), removed with its holder
// table (lock_remove) by the constructor (a killed earlier process of the same id may have left it)
// and by the destructor.
class SemName {
 public:
  SemName();
  explicit SemName(const std::string &stem);
  ~SemName();
  SemName(const SemName &) = delete;
  SemName &operator=(const SemName &) = delete;
  const std::string &str() const { return name_; }
  const char *c_str() const { return name_.c_str(); }

 private:
  std::string name_;
};

// Removes the semaphore of exactly this name, and its holder table, when the object dies.
class SemUnlink {
 public:
  explicit SemUnlink(std::string name) : name_(std::move(name)) {}
  ~SemUnlink();
  SemUnlink(const SemUnlink &) = delete;
  SemUnlink &operator=(const SemUnlink &) = delete;

 private:
  std::string name_;
};

// The value of the semaphore `name`, opened only for the look; -1 when it cannot be opened.
int sem_value(const std::string &name);

// The ways a child can hold the lock `name`.
enum class Via {
  kLockRecord,  // lock_init with the acquire flag (creating the semaphore when missing)
  kMutex,       // KvarMutex::Open and Lock(-1)
};

// A lock held by another process: a child runs `take`, tells the parent whether it holds the lock,
// and runs `give` only when the parent calls release(). A child still holding when the object dies
// is killed and reaped.
class HeldElsewhere {
 public:
  // `take` and `give` run in the child; each gives true on success. The constructor returns once
  // the child has reported.
  HeldElsewhere(const std::function<bool()> &take, const std::function<bool()> &give);
  // The lock `name` taken and given back by the library through `via`.
  HeldElsewhere(Via via, const std::string &name);
  HeldElsewhere(const HeldElsewhere &) = delete;
  HeldElsewhere &operator=(const HeldElsewhere &) = delete;

  // True when the child took the lock.
  bool holding() const { return holding_; }
  pid_t pid() const { return child_.pid(); }
  // Lets the child give the lock back and waits for it: 0 when it took and gave back the lock,
  // 1 when the take failed, 2 when the give did.
  int release();

 private:
  using Steps = std::pair<std::function<bool()>, std::function<bool()>>;
  explicit HeldElsewhere(const Steps &steps);

  Pipe up_, down_;
  Child child_;
  bool holding_;
};

// True while process `pid` runs: it exists and is not a zombie (read from /proc, so a child that
// died but is not reaped yet counts as dead).
bool process_alive(pid_t pid);

// Makes the semaphore `name` as a program without this library does (sem_open with O_EXCL), with
// the permission bits `mode` less the file-creation mask and the value `value`; false when it
// cannot (it exists already, for one).
bool make_bare_semaphore(const std::string &name, mode_t mode, unsigned value);

// The file of the semaphore `name` ("/x": /dev/shm/sem.x), and of its holder table
// (/dev/shm/x.lck).
std::string semaphore_file(const std::string &name);
std::string table_file(const std::string &name);

// What a test puts at the name of a semaphore in place of one.
enum class Planted {
  kEmptyFile,  // a store to its mapping would end the process with SIGBUS
  kOneByte,
  kPage,
  kPipe,
  kFolder,
  kLink,  // to the file of another semaphore
};

// Puts `what` at the file of the semaphore `name`; false when it cannot. remove_tree() of
// semaphore_file() takes it away again.
bool plant(const std::string &name, Planted what);

// Exit code of in_private_shm() when this machine cannot give a process a folder of shared memory
// of its own (no mount namespaces, or not allowed to mount).
constexpr int kNoPrivateShm = 77;

// Forks and runs `body` in a child that has a new, empty folder of shared memory of its own (a
// tmpfs mounted over /dev/shm in a mount namespace of its own, with `options` such as "size=64k"),
// where its semaphores and holder tables, and those of its children, are seen by no other process.
// Returns the child's exit code as wait_exit() gives it, or kNoPrivateShm.
int in_private_shm(const std::function<int()> &body, const std::string &options = "");

// Returns once process `pid` sleeps (its state in /proc is S), or has died (a wait that should
// have slept but gave up): a child that reported it is about to wait for a lock, and then sleeps,
// sleeps in that wait.
void wait_until_asleep(pid_t pid);

// Stops process `pid` (SIGSTOP) and returns once it is stopped.
void stop(pid_t pid);

// A bounded wait kept from running past its limit: a child reports, then runs `wait` (a wait of
// `limit_us` microseconds for the lock `holder` holds; true when it took the lock). Once the child
// sleeps in it, it is stopped, the holder gives the lock back, the child stays stopped for twice
// the limit and is continued. Returns the child's exit code: 0 when the wait gave up (the time that
// passed is what counts, not the sleeps the stopped child slept), 1 when it took the lock, 2 when
// the holder failed.
int wait_stopped_past_its_limit(HeldElsewhere &holder, const std::function<bool()> &wait,
                                long long limit_us);

// The witness of a kill test: a marker file that each holder creates with O_EXCL holding its
// process id when it has taken the lock, and removes before it gives the lock back. A holder that
// finds the marker of a live process counts an overlap; one that finds a dead process's marker
// removes it and counts a recovery. A process that is sent SIGKILL (killed()) is waited for: the
// kernel drops its locks before /proc shows it dead.
class Witness {
 public:
  explicit Witness(std::string marker) : marker_(std::move(marker)) {}
  void enter();
  void leave();
  // In the parent, just before kill() sends SIGKILL to `pid`: a holder that takes the lock over
  // may look at the marker before the parent runs again after the kill.
  void killed(pid_t pid);
  int overlaps() const { return counts_->overlaps; }
  int recoveries() const { return counts_->recoveries; }

 private:
  static constexpr int kKilled = 1024;
  struct Counts {
    std::atomic<int> overlaps{0}, recoveries{0};
    std::atomic<int> killedCount{0};
    std::atomic<pid_t> killed[kKilled];
  };
  bool wasKilled(pid_t pid) const;
  std::string marker_;
  Shared<Counts> counts_;
};

// What a kill test saw: its witness's counts, the kills, and the contenders that did not finish
// well.
struct KillReport {
  int overlaps = 0;
  int recoveries = 0;
  int kills = 0;
  int unfinished = 0;
};

// A kill test: four live contenders loop taking the lock `name` through `via` (and, with
// `otherProgram`, a fifth that takes the bare semaphore with sem_open and sem_wait, standing for a
// program without this library), while `rounds` times a victim takes it through `via`, tells the
// parent it holds, and is killed with SIGKILL at a random point of its hold. Every holder goes
// through `witness`; after the last kill one more holder takes the lock once, so that every
// victim's marker is found. Every child is waited for, however long it takes (a lock that stays
// taken ends in the test's own time-out); one that fails a take counts as unfinished.
KillReport contend_with_kills(Via via, const std::string &name, Witness &witness, int rounds,
                              bool otherProgram);

}  // namespace kvtest

#endif

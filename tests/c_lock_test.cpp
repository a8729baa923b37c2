// SPDX-License-Identifier: MIT
#include "kvarutil/c_lock.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/lock_core_internal.h"
#include "support/assert_reports.h"
#include "support/capture.h"
#include "support/locks.h"
#include "support/privilege.h"
#include "support/str_record.h"
#include "support/syscall_faults.h"
#include "support/temp_dir.h"

namespace {

using kvtest::Child;
using kvtest::Pipe;
using kvtest::sem_value;
using kvtest::SemName;
using kvtest::SemUnlink;
using kvtest::Str;
using kvtest::text;

// Owns one lock record.
struct Lock {
  void *h;
  Lock(const std::string &name, int open_only, int acquire)
      : h(lock_init(name.c_str(), open_only, acquire)) {}
  ~Lock() { lock_uninit(h); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  operator void *() const { return h; }
};

std::string pid_text() { return std::to_string(getpid()); }

class LockTest : public ::testing::Test {
 protected:
  void TearDown() override { Debug = 0; }
  kvtest::AssertCapture reports_;  // the assertion reports while a test runs
  SemName name_;
};

// ---- Creation and opening ----

TEST_F(LockTest, CreatingWithAcquireHoldsAndTimesOutAnotherProcess) {
  Lock held(name_.str(), 0, 1);
  ASSERT_EQ(lock_errno(held), 0);
  EXPECT_EQ(sem_value(name_.str()), 0);  // created at 0, not created free and then taken

  Child other([&] {
    Lock mine(name_.str(), 1, 0);
    if (lock_errno(mine) != 0) return 1;
    if (lock_acquire_if_available(mine) != -1) return 2;
    const long long start = kvtest::now_us();
    if (lock_acquire(mine, 1000) != -1) return 3;
    if (kvtest::now_us() - start < 1000) return 4;  // ten sleeps of at least 100 microseconds
    return 0;
  });
  EXPECT_EQ(other.wait(), 0);

  lock_release(held);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(LockTest, OpenOnlyOpensExistingAndRefusesMissing) {
  {
    Lock missing(name_.str(), 1, 0);
    EXPECT_EQ(lock_errno(missing), ENOENT);
    EXPECT_EQ(sem_value(name_.str()), -1);  // nothing was created
    EXPECT_EQ(lock_acquire(missing, 0), -1);
    EXPECT_EQ(lock_acquire_if_available(missing), -1);
  }
  Lock creator(name_.str(), 0, 0);
  ASSERT_EQ(lock_errno(creator), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
  Lock opener(name_.str(), 1, 0);
  EXPECT_EQ(lock_errno(opener), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(LockTest, AcquireFlagOnExistingSemaphoreWaitsForTheHolder) {
  kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
  ASSERT_TRUE(holder.holding());
  Child waiter([&] {
    Lock mine(name_.str(), 0, 1);  // waits until the holder releases
    return lock_errno(mine) == 0 && sem_value(name_.str()) == 0 ? 0 : 1;
  });
  usleep(20000);
  EXPECT_EQ(sem_value(name_.str()), 0);
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(waiter.wait(), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// Processes that create the same new name together with the acquire flag: only one may hold it at
// a time, the creator included.
TEST_F(LockTest, ConcurrentCreatorsExcludeEachOther) {
  struct Counts {
    std::atomic<int> holders{0}, most{0};
  };
  kvtest::Shared<Counts> shared;
  std::atomic<int> &holders = shared->holders, &most = shared->most;
  kvtest::Gate start;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(std::make_unique<Child>([&] {
      start.wait();
      Lock mine(name_.str(), 0, 1);
      if (lock_errno(mine) != 0) return 1;
      const int now = ++holders;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      usleep(2000);
      --holders;
      lock_release(mine);
      return 0;
    }));
  }
  start.release(6);
  for (auto &child : children) EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// ---- Holds ----

TEST_F(LockTest, NestedHoldsPostOnceAtTheLastRelease) {
  Lock lock(name_.str(), 0, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(lock_acquire(lock, 0), 0);
    EXPECT_EQ(sem_value(name_.str()), 0);
  }
  lock_release(lock);
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 0);
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 1);
  EXPECT_EQ(reports_.count(), 0u);
}

TEST_F(LockTest, AcquireIfAvailableTakesAFreeLockAndCountsHolds) {
  Lock lock(name_.str(), 0, 0);
  ASSERT_EQ(lock_acquire_if_available(lock), 0);
  EXPECT_EQ(sem_value(name_.str()), 0);
  EXPECT_EQ(lock_acquire_if_available(lock), 0);  // a second hold, not a second take
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 0);
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(LockTest, ExtraReleaseIsReportedAndPostsNothing) {
  Lock lock(name_.str(), 0, 0);
  ASSERT_EQ(lock_acquire(lock, 0), 0);
  lock_release(lock);
  ASSERT_EQ(reports_.count(), 0u);
  lock_release(lock);
  ASSERT_EQ(reports_.count(), 1u);
  EXPECT_EQ(reports_.reports()[0].function, "lock_release");
  EXPECT_EQ(reports_.reports()[0].unit, "c_lock");
  EXPECT_EQ(reports_.reports()[0].condition, "pl->acquired > 0");
  EXPECT_EQ(sem_value(name_.str()), 1);  // a post here would let two holders in
  // The count was left alone: one acquisition takes the semaphore again.
  ASSERT_EQ(lock_acquire(lock, 0), 0);
  EXPECT_EQ(sem_value(name_.str()), 0);
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(LockTest, TimedAcquisitionPollsInStepsOf100Microseconds) {
  struct Case {
    int64_t limit;
    long long at_least_us;  // sleeps of 100 microseconds before giving up
  } cases[] = {
      {1, 100},                 // a limit up to 100: one try, one sleep
      {100, 100},   {-5, 100},  // negative: one try, one sleep
      {250, 300},               // tries at 0, 100, 200
      {1000, 1000},             // ten sleeps
  };
  Lock holder(name_.str(), 0, 1);
  Lock waiter(name_.str(), 1, 0);
  ASSERT_EQ(lock_errno(waiter), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const long long start = kvtest::now_us();
    EXPECT_EQ(lock_acquire(waiter, c.limit), -1);
    EXPECT_GE(kvtest::now_us() - start, c.at_least_us);
    EXPECT_EQ(sem_value(name_.str()), 0);
  }
  lock_release(holder);
  EXPECT_EQ(lock_acquire(waiter, 1000), 0);
  lock_release(waiter);
}

// A timed acquisition ends once its limit has passed on the monotonic clock, however much each of
// its sleeps oversleeps: a waiter stopped past its limit gives up when it goes on, though the lock
// was given back meanwhile.
TEST_F(LockTest, TimedAcquisitionEndsWhenItsLimitHasPassed) {
  kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
  ASSERT_TRUE(holder.holding());
  constexpr int64_t kLimit = 200000;
  EXPECT_EQ(kvtest::wait_stopped_past_its_limit(
                holder,
                [&] {
                  Lock waiter(name_.str(), 1, 0);
                  return lock_acquire(waiter, kLimit) == 0;
                },
                kLimit),
            0)
      << "the sleeps were counted instead of the time";
}

// The longest limits wait for the holder as long as they say: neither the rounding up to whole
// steps nor the deadline overflows into a limit that has passed already.
TEST_F(LockTest, TheLongestLimitsWaitForTheHolder) {
  struct Case {
    const char *label;
    int64_t limit;
  } cases[] = {
      {"the largest", INT64_MAX},
      {"rounded up past the largest", INT64_MAX - 50},
      {"a deadline past the end of the clock", INT64_MAX - 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
    ASSERT_TRUE(holder.holding());
    Pipe ready;
    Child waiter([&] {
      Lock lock(name_.str(), 1, 0);
      ready.send('w');
      if (lock_acquire(lock, c.limit) != 0) return 1;
      lock_release(lock);
      return 0;
    });
    ready.close_write();
    ASSERT_EQ(ready.receive(), 'w');
    kvtest::wait_until_asleep(waiter.pid());
    usleep(10000);  // well past the step a limit that overflowed waits
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(waiter.wait(), 0) << "gave up";
  }
}

TEST_F(LockTest, TimedAcquisitionSucceedsWhenReleasedWithinTheLimit) {
  Pipe up;
  Child holder([&] {
    Lock mine(name_.str(), 0, 1);
    up.send('h');
    usleep(5000);
    lock_release(mine);
    return 0;
  });
  up.close_write();
  ASSERT_EQ(up.receive(), 'h');
  Lock lock(name_.str(), 1, 0);
  EXPECT_EQ(lock_acquire(lock, 5000000), 0);
  EXPECT_EQ(holder.wait(), 0);
  lock_release(lock);
}

TEST_F(LockTest, UnlimitedAcquisitionWaitsThroughSignals) {
  kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
  ASSERT_TRUE(holder.holding());
  Pipe ready;
  Child waiter([&] {
    volatile sig_atomic_t *signals = kvtest::interrupt_on_sigusr1();
    Lock mine(name_.str(), 1, 0);
    ready.send('w');
    if (lock_acquire(mine, 0) != 0) return 1;
    // Held only after the holder has released.
    if (sem_value(name_.str()) != 0) return 2;
    return *signals > 0 ? 0 : 3;
  });
  ready.close_write();
  ASSERT_EQ(ready.receive(), 'w');
  kvtest::send_sigusr1_repeatedly(waiter.pid(), 3);
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(waiter.wait(), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);  // the waiter's record gave it back as it went
}

// ---- Releasing the record ----

TEST_F(LockTest, UninitOfAHoldingRecordPostsOnce) {
  struct Case {
    int holds;
  } cases[] = {{1}, {2}, {3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.holds) + " holds");
    SemName name;
    void *lock = lock_init(name.c_str(), 0, 0);
    for (int i = 0; i < c.holds; ++i) EXPECT_EQ(lock_acquire_if_available(lock), 0);
    lock_uninit(lock);
    EXPECT_EQ(sem_value(name.str()), 1);  // free again, and not posted once per hold
    EXPECT_EQ(kvtest::run_in_child([&] {
                Lock other(name.str(), 1, 0);
                if (lock_acquire_if_available(other) != 0) return 1;
                lock_release(other);
                return 0;
              }),
              0);
  }
  EXPECT_EQ(reports_.count(), 0u);
}

TEST_F(LockTest, UninitOfAFreeRecordLeavesTheSemaphoreAlone) {
  Lock holder(name_.str(), 0, 1);
  lock_uninit(lock_init(name_.c_str(), 1, 0));
  EXPECT_EQ(sem_value(name_.str()), 0);
  EXPECT_EQ(reports_.count(), 0u);
}

// Nothing gives the semaphore back when its holder dies: the next waiter takes the hold over.
TEST_F(LockTest, ProcessEndingWithoutReleaseLeavesTheLockHeld) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              lock_init(name_.c_str(), 0, 1);
              return 0;
            }),
            0);
  EXPECT_EQ(sem_value(name_.str()), 0);
}

TEST_F(LockTest, DestroyThenInitCreatesAFreshSemaphore) {
  Lock old(name_.str(), 0, 1);
  lock_destroy(old);
  EXPECT_EQ(sem_value(name_.str()), -1);
  EXPECT_EQ(kvtest::run_in_child([&] {
              {
                Lock missing(name_.str(), 1, 0);
                if (lock_errno(missing) != ENOENT) return 1;
              }
              Lock fresh(name_.str(), 0, 0);
              if (lock_errno(fresh) != 0) return 2;
              if (lock_acquire_if_available(fresh) != 0) return 3;  // not the old, held one
              lock_release(fresh);
              return 0;
            }),
            0);
  // The old record keeps its own semaphore: releasing it does not post the new one.
  lock_release(old);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// ---- Holders that die ----

TEST_F(LockTest, KilledHoldersAreTakenOverAndNeverLetTwoHoldersIn) {
  struct Case {
    const char *label;
    bool otherProgram;  // a fifth contender takes the bare semaphore, standing for another program
    int rounds;
  } cases[] = {
      {"four contenders of this library", false, 200},
      {"and a program that only takes the semaphore", true, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    kvtest::TempDir dir("kvlock-kill");
    kvtest::Witness witness(dir.file("marker"));
    const kvtest::KillReport report = kvtest::contend_with_kills(
        kvtest::Via::kLockRecord, name.str(), witness, c.rounds, c.otherProgram);
    EXPECT_EQ(report.kills, c.rounds);
    EXPECT_EQ(report.overlaps, 0);
    EXPECT_EQ(report.recoveries, report.kills) << "each killed holder's hold taken over once";
    EXPECT_EQ(report.unfinished, 0);
    EXPECT_EQ(sem_value(name.str()), 1);
  }
}

// A process that ran the steps of taking or giving back up to some point and ended there: what
// the lock reports, and that the next process of this library gets the lock, once.
TEST_F(LockTest, ADeathBetweenTwoStepsLeavesALockTheNextOneGets) {
  using kvarutil_lock::Holders;
  struct Case {
    const char *label;
    std::function<void(Holders *, sem_t *)> steps;
    int32_t state;  // lock_state() after the death
  } cases[] = {
      {"taking, before the try",
       [](Holders *h, sem_t *) { kvarutil_lock::record(h, kvarutil_lock::kTaking); }, LOCK_FREE},
      {"taking, the semaphore just taken",
       [](Holders *h, sem_t *sem) {
         kvarutil_lock::record(h, kvarutil_lock::kTaking);
         sem_trywait(sem);
       },
       LOCK_LEFT_BY_DEAD},
      {"holding", [](Holders *h, sem_t *sem) { kvarutil_lock::take_now(h, sem); },
       LOCK_LEFT_BY_DEAD},
      {"giving, before the post",
       [](Holders *h, sem_t *sem) {
         kvarutil_lock::take_now(h, sem);
         kvarutil_lock::record(h, kvarutil_lock::kGiving);
       },
       LOCK_LEFT_BY_DEAD},
      {"giving, the semaphore just posted",
       [](Holders *h, sem_t *sem) {
         kvarutil_lock::take_now(h, sem);
         kvarutil_lock::record(h, kvarutil_lock::kGiving);
         sem_post(sem);
       },
       LOCK_FREE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    Lock creator(name.str(), 0, 0);
    Child dead([&] {
      Holders *holders = kvarutil_lock::holders_open(name.c_str(), 0640, true);
      sem_t *sem = sem_open(name.c_str(), 0);
      if (holders == nullptr || sem == SEM_FAILED) return 1;
      c.steps(holders, sem);
      return 0;  // ends without another step
    });
    ASSERT_EQ(dead.wait(), 0);
    int64_t holder = -1;
    EXPECT_EQ(lock_state(name.c_str(), &holder), c.state);
    EXPECT_EQ(holder, c.state == LOCK_LEFT_BY_DEAD ? dead.pid() : 0);
    EXPECT_EQ(lock_acquire(creator, 1000000), 0);
    EXPECT_EQ(sem_value(name.str()), 0);
    EXPECT_EQ(lock_state(name.c_str(), &holder), LOCK_HELD);
    EXPECT_EQ(holder, getpid());
    EXPECT_EQ(kvtest::run_in_child([&] {
                Lock other(name.str(), 1, 0);
                return lock_acquire(other, 20000) == -1
                           ? 0
                           : 1;  // the hold was handed on once, not twice
              }),
              0);
    lock_release(creator);
    EXPECT_EQ(sem_value(name.str()), 1);
  }
}

// A record opened before a fork and used in the child: the child's hold is its own, so its death
// is seen while the parent lives, and the parent's tries in the meantime do not hide it.
TEST_F(LockTest, ARecordUsedInAForkedChildLeavesAHoldTheParentTakesOver) {
  Lock lock(name_.str(), 0, 0);
  kvtest::HeldElsewhere child([&] { return lock_acquire(lock, 0) == 0; },
                              [&] {
                                lock_release(lock);
                                return true;
                              });
  ASSERT_TRUE(child.holding());
  EXPECT_EQ(lock_acquire_if_available(lock), -1);
  int64_t holder = 0;
  EXPECT_EQ(lock_state(name_.c_str(), &holder), LOCK_HELD);
  EXPECT_EQ(holder, child.pid());
  kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.release(), 128 + SIGKILL);
  EXPECT_EQ(lock_acquire(lock, 1000000), 0) << "the dead child's hold is taken over";
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// A holder that forked a child which never uses the lock, then died: the child's copy of the
// record does not keep the dead holder's claim alive.
TEST_F(LockTest, AHolderThatDiedIsTakenOverWhileAChildItForkedLives) {
  Pipe childGoes;
  kvtest::HeldElsewhere killed(
      [&] {
        Lock *held = new Lock(name_.str(), 0, 1);  // kept for the life of the process
        if (lock_errno(*held) != 0) return false;
        const pid_t child = fork();
        if (child == 0) {
          childGoes.receive(5000);
          _exit(0);
        }
        return child > 0;
      },
      [] { return true; });
  ASSERT_TRUE(killed.holding());
  kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.release(), 128 + SIGKILL);
  Lock lock(name_.str(), 1, 0);
  EXPECT_EQ(lock_acquire(lock, 1000000), 0) << "the dead holder's hold is taken over";
  lock_release(lock);
  childGoes.send();
}

// A child forked while its parent holds a lock, closing its copy of the record (as its exit's
// clean-up does): the hold is the parent's, and stays so.
TEST_F(LockTest, AChildClosingItsCopyOfAHeldRecordLeavesTheParentsHold) {
  Lock lock(name_.str(), 0, 1);
  ASSERT_EQ(lock_errno(lock), 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              lock_uninit(lock);
              return 0;
            }),
            0);
  EXPECT_EQ(sem_value(name_.str()), 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              Lock other(name_.str(), 1, 0);
              return lock_acquire(other, 20000) == -1 ? 0 : 1;
            }),
            0);
  lock_release(lock);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// A child that closes every descriptor before it uses a record opened before the fork (as the
// daemon of _daemonize() does), and opens files that get those numbers again: the record claims its
// entry through a descriptor of its table, so that it takes a free lock (a claim through a file
// opened for reading fails) and its hold is a live one that no other record takes over (a claim
// through a file opened for writing succeeds, on that file), and closing the record closes none of
// the child's files.
TEST_F(LockTest, ARecordUsedInAChildThatClosedEveryDescriptorKeepsItsHoldLive) {
  struct Case {
    const char *label;
    kvtest::Via via;
    int flags;  // of the files that get the numbers again
  } cases[] = {
      {"lock record, files read", kvtest::Via::kLockRecord, O_RDONLY},
      {"lock record, files written", kvtest::Via::kLockRecord, O_RDWR},
      {"mutex, files read", kvtest::Via::kMutex, O_RDONLY},
      {"mutex, files written", kvtest::Via::kMutex, O_RDWR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    Lock lock(name.str(), 0, 0);
    KvarMutex mutex;
    ASSERT_TRUE(mutex.Open(TStr(name.c_str())));
    const bool viaMutex = c.via == kvtest::Via::kMutex;
    kvtest::Shared<std::atomic<int>> step;
    Child child([&] {
      close_file_descriptors();
      std::vector<int> files;
      for (int i = 0; i < 16; ++i) files.push_back(open("/dev/null", c.flags));
      if (!(viaMutex ? mutex.Lock(200000) : lock_acquire(lock, 200000) == 0)) return 1;
      step->store(1);
      while (step->load() != 2) usleep(1000);
      if (viaMutex) {
        mutex.UnLock();
        mutex.Close();
      } else {
        lock_release(lock);
        lock_uninit(lock.h);
      }
      for (const int fd : files)
        if (fcntl(fd, F_GETFD) == -1) return 2;
      return 0;
    });
    while (step->load() == 0 && kvtest::process_alive(child.pid())) usleep(1000);
    if (step->load() == 1) {
      int64_t holder = 0;
      EXPECT_EQ(lock_state(name.c_str(), &holder), LOCK_HELD);
      EXPECT_EQ(holder, child.pid());
      Lock other(name.str(), 1, 0);
      EXPECT_EQ(lock_acquire(other, 50000), -1) << "taken over from a live holder";
      step->store(2);
    }
    EXPECT_EQ(child.wait(), 0) << "1: the free lock was not taken; 2: a file was closed";
  }
}

// A child forked while its parent had no descriptor free gets no descriptor of its own for a
// record at the fork (the parent's is closed): the record opens its table again when the child uses
// it, and takes a free lock, instead of waiting for good for an entry it could never claim.
TEST_F(LockTest, ARecordForkedWithNoDescriptorFreeOpensItsTableWhenUsed) {
  Lock lock(name_.str(), 0, 0);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = open("/dev/null", O_RDONLY);  // every number below it is in use
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Child child([&] {
    if (lock_acquire(lock, 200000) != 0) return 1;
    lock_release(lock);
    return 0;
  });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(child.wait(), 0) << "the free lock was not taken";
}

// A record whose table was removed while a forked child had closed its descriptor cannot claim an
// entry again: its take fails with ENOENT, instead of waiting for an entry.
TEST_F(LockTest, ARecordThatLostItsTableInAForkedChildFailsToTake) {
  Lock lock(name_.str(), 0, 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              close_file_descriptors();
              if (lock_remove(name_.c_str()) != 0) return 1;
              errno = 0;
              return lock_acquire(lock, 200000) == -1 && errno == ENOENT ? 0 : 2;
            }),
            0);
}

// A record opened with one descriptor free (its table's) cannot map the table through a
// description of its own: mapped through the claim's, the mapping would keep the claim after the
// record is closed, and in forked children after this process ends. It goes on without the table;
// once it is closed nobody has the lock open.
TEST_F(LockTest, ARecordWithOneDescriptorFreeKeepsNoClaimOnceClosed) {
  // Made by another process, so that no table of the name is mapped here yet.
  ASSERT_EQ(kvtest::run_in_child([&] {
              lock_uninit(lock_init(name_.c_str(), 0, 0));
              return 0;
            }),
            0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              const int lowest = open("/dev/null", O_RDONLY);
              if (lowest < 0) return 1;
              close(lowest);
              struct rlimit old;
              if (getrlimit(RLIMIT_NOFILE, &old) != 0) return 1;
              struct rlimit one = old;
              one.rlim_cur = static_cast<rlim_t>(lowest) + 1;
              if (setrlimit(RLIMIT_NOFILE, &one) != 0) return 1;
              void *lock = lock_init(name_.c_str(), 1, 0);
              if (lock_errno(lock) != 0 || lock_acquire(lock, 0) != 0) return 2;
              lock_release(lock);
              lock_uninit(lock);
              if (setrlimit(RLIMIT_NOFILE, &old) != 0) return 1;
              const int opened = kvtest::run_in_child([&] {
                int64_t user = 0;
                return lock_clean(name_.c_str(), &user) == 0 ? 0 : 1;
              });
              return opened == 0 ? 0 : 3;
            }),
            0)
      << "3: still open in this process after the record was closed";
}

// Threads that open and close locks while another thread forks: every child can open a holder
// table, whatever the other threads were doing at the fork.
TEST_F(LockTest, ChildrenForkedWhileOtherThreadsOpenLocksCanOpenHolderTables) {
  std::vector<std::unique_ptr<SemName>> names;
  for (int i = 0; i < 16; ++i) names.push_back(std::make_unique<SemName>());
  std::atomic<bool> stop{false};
  std::vector<std::thread> openers;
  for (int t = 0; t < 2; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) Lock lock(names[i % names.size()]->str(), 0, 0);
    });
  }
  // A child left waiting for good (as one forked during the first table opening once was) is
  // waited for as long as the test may run.
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    failed += kvtest::run_in_child([&] {
                kvarutil_lock::Holders *holders =
                    kvarutil_lock::holders_open(name_.c_str(), 0640, true);
                kvarutil_lock::holders_close(holders, false);
                return holders != nullptr ? 0 : 1;
              }) != 0;
  }
  stop = true;
  for (std::thread &opener : openers) opener.join();
  EXPECT_EQ(failed, 0);
}

// The table of the lock `name`, mapped in this process to look at its shared words.
struct TableView {
  explicit TableView(const std::string &name)
      : holders(kvarutil_lock::holders_open(name.c_str(), 0640, false)) {}
  ~TableView() { kvarutil_lock::holders_close(holders, false); }
  TableView(const TableView &) = delete;
  TableView &operator=(const TableView &) = delete;
  uint32_t wakes() const { return holders->table->wake.load(); }
  uint32_t sleepers() const { return holders->table->sleepers.load(); }
  kvarutil_lock::Holders *holders;
};

// Waiters sleep in the kernel and a give-back wakes one of them: with two waiters asleep (kept so
// by stopping them there) while one process holds the lock, the give-back moves the table's wake
// word once; continued, the waiters get the lock one after the other and leave no sleeper counted.
TEST_F(LockTest, AGiveBackWakesOneSleepingWaiter) {
  Lock creator(name_.str(), 0, 0);
  kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
  ASSERT_TRUE(holder.holding());
  TableView table(name_.str());
  ASSERT_NE(table.holders, nullptr);
  kvtest::TempDir dir("kvlock-wake");
  kvtest::Witness witness(dir.file("marker"));
  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < 2; ++i) {
    Pipe ready;
    waiters.push_back(std::make_unique<Child>([&] {
      Lock mine(name_.str(), 1, 0);
      ready.send('w');
      if (lock_acquire(mine, 0) != 0) return 1;
      witness.enter();
      usleep(1000);
      witness.leave();
      lock_release(mine);
      return 0;
    }));
    ready.close_write();
    ASSERT_EQ(ready.receive(), 'w');
    // Stopped asleep in its wait, counted as a sleeper: a stop that comes just after a slice ended
    // is tried again.
    for (;;) {
      kvtest::wait_until_asleep(waiters.back()->pid());
      kvtest::stop(waiters.back()->pid());
      if (table.sleepers() == waiters.size()) break;
      kill(waiters.back()->pid(), SIGCONT);
    }
  }
  const uint32_t before = table.wakes();
  EXPECT_EQ(table.sleepers(), 2u);
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(table.wakes() - before, 1u) << "one wake for the give-back";
  for (auto &waiter : waiters) kill(waiter->pid(), SIGCONT);
  for (auto &waiter : waiters) EXPECT_EQ(waiter->wait(), 0);
  EXPECT_EQ(table.sleepers(), 0u);
  EXPECT_EQ(witness.overlaps(), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// A waiter killed while it sleeps stays counted among the sleepers; the next give-back, which wakes
// nobody, takes it off, so that the give-backs after it make no system call for a waiter that has
// gone.
TEST_F(LockTest, AWaiterKilledAsleepIsNoLongerCountedAfterTheNextGiveBack) {
  Lock mine(name_.str(), 0, 0);
  TableView table(name_.str());
  ASSERT_NE(table.holders, nullptr);
  ASSERT_EQ(lock_acquire(mine, 0), 0);
  Pipe ready;
  Child waiter([&] {
    Lock lock(name_.str(), 1, 0);
    ready.send('w');
    return lock_acquire(lock, 0) == 0 ? 0 : 1;
  });
  ready.close_write();
  ASSERT_EQ(ready.receive(), 'w');
  // Stopped asleep, counted as a sleeper (a stop just after a slice ended is tried again), then
  // killed.
  for (;;) {
    kvtest::wait_until_asleep(waiter.pid());
    kvtest::stop(waiter.pid());
    if (table.sleepers() == 1) break;
    kill(waiter.pid(), SIGCONT);
  }
  kill(waiter.pid(), SIGKILL);
  EXPECT_EQ(waiter.wait(), 128 + SIGKILL);
  EXPECT_EQ(table.sleepers(), 1u);
  lock_release(mine);
  EXPECT_EQ(table.sleepers(), 0u) << "still counted after a give-back that woke nobody";
  const uint32_t wakes = table.wakes();
  ASSERT_EQ(lock_acquire(mine, 0), 0);
  lock_release(mine);
  EXPECT_EQ(table.wakes(), wakes) << "a wake for a waiter that has gone";
}

// A holder that dies while a waiter sleeps in its slice is taken over by that waiter once the slice
// has ended, with a bounded wait as with one without limit.
TEST_F(LockTest, AHolderDyingWhileAWaiterSleepsIsTakenOverByIt) {
  for (const int64_t limit : {int64_t{0}, int64_t{5000000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    SemName name;
    Lock creator(name.str(), 0, 0);
    kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name.str());
    ASSERT_TRUE(killed.holding());
    Pipe up, down;
    Child waiter([&] {
      Lock mine(name.str(), 1, 0);
      up.send('w');
      if (lock_acquire(mine, limit) != 0) return 1;
      up.send('t');
      down.receive();  // holds until the parent has looked
      lock_release(mine);
      return 0;
    });
    up.close_write();
    down.close_read();
    ASSERT_EQ(up.receive(), 'w');
    kvtest::wait_until_asleep(waiter.pid());
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.release(), 128 + SIGKILL);
    ASSERT_EQ(up.receive(), 't');
    int64_t holder = 0;
    EXPECT_EQ(lock_state(name.c_str(), &holder), LOCK_HELD);
    EXPECT_EQ(holder, waiter.pid());
    down.send();
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_EQ(sem_value(name.str()), 1);
  }
}

// Signals that come faster than a slice (each ends the waiter's sleep early) still let the waiter
// look for a dead holder and take its hold over.
TEST_F(LockTest, AHolderDyingWhileSignalsRainOnTheWaiterIsTakenOver) {
  Lock creator(name_.str(), 0, 0);
  kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name_.str());
  ASSERT_TRUE(killed.holding());
  Pipe up;
  Child waiter([&] {
    kvtest::interrupt_on_sigusr1();
    Lock mine(name_.str(), 1, 0);
    up.send('w');
    if (lock_acquire(mine, 0) != 0) return 1;
    up.send('t');
    lock_release(mine);
    return 0;
  });
  up.close_write();
  ASSERT_EQ(up.receive(), 'w');
  kvtest::wait_until_asleep(waiter.pid());
  kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.release(), 128 + SIGKILL);
  while (up.receive(0) != 't') {
    kill(waiter.pid(), SIGUSR1);
    usleep(100);
  }
  EXPECT_EQ(waiter.wait(), 0);
}

// A record never holds the lock without an entry in its table, or a holder that died would leave
// it taken for good: with every entry claimed by the open records of a live process, another
// record waits (a free lock included) and takes the lock once an entry is free; killed while it
// holds, it is taken over like any holder.
TEST_F(LockTest, ARecordWithoutAnEntryWaitsForOneAndIsTakenOverWhenItDies) {
  Lock creator(name_.str(), 0, 0);
  Pipe full, closeAll;
  Child filler([&] {
    std::vector<std::unique_ptr<Lock>> open;
    for (int i = 0; i < kvarutil_lock::kEntries; ++i)
      open.push_back(std::make_unique<Lock>(name_.str(), 1, 0));
    full.send('f');
    closeAll.receive();
    return 0;
  });
  full.close_write();
  ASSERT_EQ(full.receive(), 'f');
  Pipe holding;
  Child late([&] {
    Lock mine(name_.str(), 1, 0);  // finds no free entry
    if (lock_acquire_if_available(mine) != -1) return 1;
    if (lock_acquire(mine, 0) != 0) return 2;
    holding.send('h');
    for (;;) pause();
  });
  holding.close_write();
  kvtest::wait_until_asleep(late.pid());
  EXPECT_EQ(sem_value(name_.str()), 1) << "taken without an entry";
  closeAll.send();
  EXPECT_EQ(filler.wait(), 0);
  ASSERT_EQ(holding.receive(), 'h');
  kill(late.pid(), SIGKILL);
  EXPECT_EQ(late.wait(), 128 + SIGKILL);
  EXPECT_EQ(lock_acquire(creator, 2000000), 0) << "the dead holder's hold was taken over";
  lock_release(creator);
}

// A process that settled what a dead holder left gives the settle lock back: with its record still
// open, another process takes over the hold of the next holder that dies.
TEST_F(LockTest, ASettlerGivesTheSettleLockBackForTheNextOne) {
  Lock first(name_.str(), 0, 0);
  for (int death = 0; death < 2; ++death) {
    SCOPED_TRACE("death " + std::to_string(death));
    kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name_.str());
    ASSERT_TRUE(killed.holding());
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.release(), 128 + SIGKILL);
    if (death == 0) {
      ASSERT_EQ(lock_acquire(first, 2000000), 0);  // settles, and takes the hold over
      lock_release(first);
    } else {
      EXPECT_EQ(kvtest::run_in_child([&] {
                  Lock second(name_.str(), 1, 0);
                  if (lock_acquire(second, 2000000) != 0) return 1;
                  lock_release(second);
                  return 0;
                }),
                0);
    }
  }
}

// A waiter that settles looks at the claims between its two readings of the table and before it
// reads the semaphore's value. Each row stages what another process does when the waiter asks for
// the settle lock and when it first asks whether an entry is claimed: a holder that gives back and
// closes then is not taken for a dead one (a second holder beside the next taker), and a record
// that takes the semaphore and dies then leaves a hold that is taken over (not a free lock whose
// dead entry is set Idle, leaving the lock taken for good).
TEST_F(LockTest, ARecordThatMovesWhileASettlerLooksIsNeitherOvertakenNorLost) {
  struct Scene {
    std::unique_ptr<Lock> creator;
    std::unique_ptr<kvtest::HeldElsewhere> other;
    sem_t *bare = SEM_FAILED;  // this process's hold, taken as a program without this library does
    int released = -1;         // what other->release() gave
  };
  struct Case {
    const char *label;
    std::function<bool(Scene &, const std::string &)> set;  // false: the scene could not be made
    std::function<void(Scene &)> atSettleLock, atLook;
  } cases[] = {
      {"a holder gives back and ends",
       [](Scene &s, const std::string &name) {
         s.other = std::make_unique<kvtest::HeldElsewhere>(kvtest::Via::kLockRecord, name);
         return s.other->holding();
       },
       [](Scene &) {}, [](Scene &s) { s.released = s.other->release(); }},
      {"a record at its try takes what another program gave back, and dies",
       [](Scene &s, const std::string &name) {
         s.creator = std::make_unique<Lock>(name, 0, 0);
         s.bare = sem_open(name.c_str(), 0);
         if (s.bare == SEM_FAILED || sem_wait(s.bare) != 0) return false;
         sem_t *sem = s.bare;
         s.other = std::make_unique<kvtest::HeldElsewhere>(
             [name] {
               kvarutil_lock::Holders *h = kvarutil_lock::holders_open(name.c_str(), 0640, false);
               if (h == nullptr) return false;
               kvarutil_lock::record(h, kvarutil_lock::kTaking);
               return true;
             },
             [sem] { return sem_trywait(sem) == 0; });  // and ends without another step
         return s.other->holding();
       },
       [](Scene &s) { sem_post(s.bare); }, [](Scene &s) { s.released = s.other->release(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    Scene scene;
    ASSERT_TRUE(c.set(scene, name.str()));
    void *lock = nullptr;
    bool settling = false, looked = false;
    const int code = kvtest::run_watching_syscalls(
        {__NR_fcntl},
        [&](const kvtest::Syscall &call, int) {
          if (!settling && call.args[1] == F_OFD_SETLK) {
            settling = true;
            c.atSettleLock(scene);
          } else if (settling && !looked && call.args[1] == F_OFD_GETLK) {
            looked = true;
            c.atLook(scene);
          }
          return kvtest::Verdict::run();
        },
        [&] {
          const int taken = lock_acquire(lock, 10000000);
          const int value = sem_value(name.str());
          if (taken == 0) lock_release(lock);
          lock_uninit(lock);
          return taken != 0 ? 1 : value != 0 ? 2 : 0;
        },
        [&] {
          lock = lock_init(name.c_str(), 1, 0);
          return lock_errno(lock) == 0;
        });
    if (scene.bare != SEM_FAILED) sem_close(scene.bare);
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_TRUE(looked);
    EXPECT_EQ(scene.released, 0);
    EXPECT_EQ(code, 0) << "1: never took the lock; 2: held it while the semaphore was free";
    EXPECT_EQ(sem_value(name.str()), 1);
  }
}

// A holder that started another program (which inherits what is not closed on exec) and died:
// the program does not keep the holder's entry claimed, so the hold is taken over while it runs.
// posix_spawn makes its child without the library's fork handler.
TEST_F(LockTest, AProgramStartedByAHolderDoesNotKeepItsHoldAlive) {
  struct Case {
    const char *label;
    std::function<pid_t()> start;  // in the holder: starts the program, gives its process id
  } cases[] = {
      {"posix_spawn",
       [] {
         pid_t pid = -1;
         char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
         return posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
       }},
      {"fork and exec",
       [] {
         const pid_t pid = fork();
         if (pid == 0) {
           execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
           _exit(127);
         }
         return pid;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    // In a child that adopts the holder's orphans, so that the program is reaped here.
    EXPECT_EQ(kvtest::run_in_child([&] {
                if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
                Lock lock(name.str(), 0, 0);
                Pipe started;
                kvtest::Shared<std::atomic<pid_t>> program;
                const pid_t holder = kvtest::spawn([&]() -> int {
                  lock_init(name.c_str(), 0, 1);  // held for the life of the process
                  *program = c.start();
                  started.send();
                  for (;;) pause();
                });
                started.close_write();
                started.receive();
                kill(holder, SIGKILL);
                kvtest::wait_exit(holder);
                if (*program <= 0) return 2;
                const int taken = lock_acquire(lock, 2000000);
                if (taken == 0) lock_release(lock);
                // The orphaned program is this process's child now: ended and reaped.
                kill(*program, SIGKILL);
                kvtest::wait_exit(*program);
                return taken == 0 ? 0 : 3;
              }),
              0);
  }
}

// While live waiters are at their try (Taking), lock_state names the live holder, whichever of
// them comes first in the table.
TEST_F(LockTest, StateNamesTheHolderAmongWaitersAtTheirTry) {
  const auto trying = [&] {
    return std::make_unique<kvtest::HeldElsewhere>(
        [&] {
          kvarutil_lock::Holders *h = kvarutil_lock::holders_open(name_.c_str(), 0640, true);
          kvarutil_lock::record(h, kvarutil_lock::kTaking);
          return h != nullptr;
        },
        [] { return true; });
  };
  Lock creator(name_.str(), 0, 0);
  const auto before = trying();
  kvtest::HeldElsewhere holder(kvtest::Via::kLockRecord, name_.str());
  const auto after = trying();
  ASSERT_TRUE(before->holding() && holder.holding() && after->holding());
  int64_t pid = 0;
  EXPECT_EQ(lock_state(name_.c_str(), &pid), LOCK_HELD);
  EXPECT_EQ(pid, holder.pid());
  EXPECT_EQ(holder.release(), 0);
}

// A claim never takes an entry another record holds: not a live record's (it is claimed with a
// lock only the kernel takes away), nor a dead holder's before it is settled (its hold would no
// longer be taken over). `live` says which.
TEST_F(LockTest, AClaimTakesNeitherALiveEntryNorADeadHoldersEntry) {
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "a live record's entry" : "a dead holder's entry");
    SemName name;
    Lock waiter(name.str(), 0, 0);  // the first entry
    kvtest::HeldElsewhere other(kvtest::Via::kLockRecord, name.str());
    ASSERT_TRUE(other.holding());
    if (!live) {
      kill(other.pid(), SIGKILL);
      EXPECT_EQ(other.release(), 128 + SIGKILL);
    }
    // Every other entry, and one claim more.
    std::vector<kvarutil_lock::Holders *> claims;
    int withEntry = 0;
    for (int i = 0; i < kvarutil_lock::kEntries - 1; ++i) {
      claims.push_back(kvarutil_lock::holders_open(name.c_str(), 0640, false));
      if (claims.back() != nullptr && !kvarutil_lock::without_entry(claims.back())) ++withEntry;
    }
    EXPECT_EQ(withEntry, kvarutil_lock::kEntries - 2);
    if (live) {
      int64_t pid = 0;
      EXPECT_EQ(lock_state(name.c_str(), &pid), LOCK_HELD);
      EXPECT_EQ(pid, other.pid());
      EXPECT_EQ(other.release(), 0);
    } else {
      EXPECT_EQ(lock_acquire(waiter, 2000000), 0) << "the dead holder's hold is taken over";
      lock_release(waiter);
    }
    for (kvarutil_lock::Holders *claim : claims) kvarutil_lock::holders_close(claim, false);
  }
}

TEST_F(LockTest, StateNamesTheHolderAndNeverOvertakesALiveOne) {
  int64_t holder = -1;
  EXPECT_EQ(lock_state(name_.c_str(), &holder), LOCK_MISSING);
  EXPECT_EQ(holder, 0);
  Lock lock(name_.str(), 0, 0);
  EXPECT_EQ(lock_state(name_.c_str(), nullptr), LOCK_FREE);
  {
    kvtest::HeldElsewhere live(kvtest::Via::kLockRecord, name_.str());
    ASSERT_TRUE(live.holding());
    EXPECT_EQ(lock_state(name_.c_str(), &holder), LOCK_HELD);
    EXPECT_EQ(holder, live.pid());
    EXPECT_EQ(lock_acquire(lock, 50000), -1) << "a live holder, however slow, keeps its hold";
    EXPECT_EQ(live.release(), 0);
  }
  {
    sem_t *sem = sem_open(name_.c_str(), 0);
    kvtest::HeldElsewhere bare([&] { return sem_wait(sem) == 0; },
                               [&] { return sem_post(sem) == 0; });
    ASSERT_TRUE(bare.holding());
    EXPECT_EQ(lock_state(name_.c_str(), &holder), LOCK_HELD_ELSEWHERE);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(lock_acquire(lock, 50000), -1) << "a program without this library keeps its hold";
    EXPECT_EQ(bare.release(), 0);
    sem_close(sem);
  }
  {
    kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name_.str());
    ASSERT_TRUE(killed.holding());
    const pid_t pid = killed.pid();
    kill(pid, SIGKILL);
    EXPECT_EQ(killed.release(), 128 + SIGKILL);
    EXPECT_EQ(lock_state(name_.c_str(), &holder), LOCK_LEFT_BY_DEAD);
    EXPECT_EQ(holder, pid);
  }
  EXPECT_EQ(lock_acquire(lock, 1000000), 0);
  lock_release(lock);
  EXPECT_EQ(lock_state(name_.c_str(), nullptr), LOCK_FREE);
}

// Gets the lock `name` within a second after a holder of it was killed: true when it did.
bool takes_over_a_killed_holder(const std::string &name) {
  Lock lock(name, 0, 0);
  kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name);
  if (!killed.holding()) return false;
  kill(killed.pid(), SIGKILL);
  if (killed.release() != 128 + SIGKILL || lock_acquire(lock, 1000000) != 0) return false;
  lock_release(lock);
  return sem_value(name) == 1;
}

// A holder table of this user found in any shape before the lock is made: left empty or short by
// a process that died while making it, longer than a table, or overwritten with garbage. The lock
// works and a killed holder's hold is still taken over.
TEST_F(LockTest, AHolderTableOfAnyShapeStillLetsADeadHoldBeTakenOver) {
  struct Case {
    const char *label;
    size_t size;
    unsigned char fill;
  } cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"longer than a table", sizeof(kvarutil_lock::Table) + 4096, 0},
      {"every byte 0xff", sizeof(kvarutil_lock::Table), 0xff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    const int fd = shm_open((name.str() + ".lck").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string bytes(c.size, static_cast<char>(c.fill));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    EXPECT_TRUE(takes_over_a_killed_holder(name.str()));
  }
}

// The longest name the system takes for a semaphore has a holder table too.
TEST_F(LockTest, TheLongestSemaphoreNameHasAHolderTable) {
  const std::string name = name_.str() + std::string(NAME_MAX - 4 + 1 - name_.str().size(), 'x');
  SemUnlink cleanup(name);
  Lock longest(name, 0, 0);
  ASSERT_EQ(lock_errno(longest), 0);
  EXPECT_EQ(access(kvtest::table_file(name).c_str(), F_OK), 0) << "the table under its name";
  EXPECT_TRUE(takes_over_a_killed_holder(name));
  Lock longer(name + "x", 0, 0);
  EXPECT_NE(lock_errno(longer), 0) << "one more character is refused";
}

// One table under two names (a hard link made by hand, or by another user where the system lets
// anyone link another's files): what it records of one lock says nothing of the other.
TEST_F(LockTest, AHolderTableLinkedUnderAnotherNameIsNotTrusted) {
  SemName other;
  Lock first(name_.str(), 0, 0);
  ASSERT_EQ(lock_errno(first), 0);
  const std::string shm = "/dev/shm";
  ASSERT_EQ(link((shm + name_.str() + ".lck").c_str(), (shm + other.str() + ".lck").c_str()), 0);
  {
    kvtest::HeldElsewhere killed(kvtest::Via::kLockRecord, name_.str());
    ASSERT_TRUE(killed.holding());
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.release(), 128 + SIGKILL);
  }
  Lock second(other.str(), 0, 0);
  sem_t *sem = sem_open(other.c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  {
    kvtest::HeldElsewhere bare([&] { return sem_wait(sem) == 0; },
                               [&] { return sem_post(sem) == 0; });
    ASSERT_TRUE(bare.holding());
    EXPECT_EQ(kvtest::run_in_child([&] { return lock_acquire(second, 50000) == -1 ? 0 : 1; }), 0)
        << "the dead holder of the first lock is no holder of the second";
    EXPECT_EQ(bare.release(), 0);
  }
  sem_close(sem);
}

// ---- A holder table made by another user ----

// Another user makes the holder table before the lock exists, writable by all, and then rewrites
// or shrinks it while a process of this library holds the lock. The table is not this user's:
// nothing it says may let a second holder in, and nothing done to it may crash a holder.
TEST_F(LockTest, AHolderTablePlantedByAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "note: needs root to act as a second user";
  using kvarutil_lock::Table;
  struct Case {
    const char *label;
    std::function<bool(int fd)> harm;  // run as the other user on the planted table; true when done
  } cases[] = {
      {"every entry rewritten: the live holder's Idle, a dead Holding",
       [](int fd) {
         void *mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (mapped == MAP_FAILED) return false;
         Table *table = static_cast<Table *>(mapped);
         for (kvarutil_lock::Entry &entry : table->entries) entry.phase.store(kvarutil_lock::kIdle);
         table->entries[0].phase.store(kvarutil_lock::kHolding);
         munmap(mapped, sizeof(Table));
         return true;
       }},
      {"truncated to nothing", [](int fd) { return ftruncate(fd, 0) == 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    const std::string table = name.str() + ".lck";
    const int planted = kvtest::run_as_unprivileged([&] {
      const int fd = shm_open(table.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      const bool made = fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, sizeof(Table)) == 0;
      return made && close(fd) == 0 ? 0 : 1;
    });
    if (planted == kvtest::kCannotDropPrivileges)
      GTEST_SKIP() << "note: cannot act as a second user here";
    ASSERT_EQ(planted, 0);
    Lock lock(name.str(), 0, 0);
    ASSERT_EQ(lock_errno(lock), 0);
    kvtest::HeldElsewhere live(kvtest::Via::kLockRecord, name.str());
    ASSERT_TRUE(live.holding());
    KVTEST_AS_UNPRIVILEGED([&] {
      const int fd = shm_open(table.c_str(), O_RDWR, 0);
      return fd >= 0 && c.harm(fd) ? 0 : 1;
    });
    EXPECT_EQ(kvtest::run_in_child([&] { return lock_acquire(lock, 50000) == -1 ? 0 : 1; }), 0)
        << "the live holder keeps its hold";
    EXPECT_EQ(live.release(), 0) << "the holder gives the lock back without a crash";
    EXPECT_EQ(kvtest::run_in_child([&] {
                if (lock_acquire(lock, 1000000) != 0) return 1;
                lock_release(lock);
                return 0;
              }),
              0);
  }
}

// A table that only one of the two checks refuses: another user's that only that user may write,
// and this user's that every user may write. Another user rewrites it while a process of this
// library holds the lock, so that the holder's entry says Idle and a dead entry says Holding:
// trusted, that table would let a waiter take the live hold over.
TEST_F(LockTest, AHolderTableIsRefusedByItsOwnerAloneAndByItsModeAlone) {
  if (kvtest::second_user() == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  using kvarutil_lock::Table;
  struct Case {
    const char *label;
    bool byOtherUser;  // the table is made by the other user, else by this one
    mode_t mode;
  } cases[] = {
      {"another user's, writable by that user alone", true, 0600},
      {"this user's, writable by every user", false, 0666},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    const std::string table = kvtest::table_file(name.str());
    const auto make = [&] {
      const int fd = open(table.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
      const bool made = fd >= 0 && fchmod(fd, c.mode) == 0 && ftruncate(fd, sizeof(Table)) == 0;
      return made && close(fd) == 0 ? 0 : 1;
    };
    ASSERT_EQ(c.byOtherUser ? kvtest::run_as_unprivileged(make) : make(), 0);
    Lock lock(name.str(), 0, 0);
    ASSERT_EQ(lock_errno(lock), 0);
    kvtest::HeldElsewhere live(kvtest::Via::kLockRecord, name.str());
    ASSERT_TRUE(live.holding());
    KVTEST_AS_UNPRIVILEGED([&] {
      const int fd = open(table.c_str(), O_RDWR);
      void *mapped = fd >= 0
                         ? mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : MAP_FAILED;
      if (mapped == MAP_FAILED) return 1;
      Table *t = static_cast<Table *>(mapped);
      for (kvarutil_lock::Entry &entry : t->entries) entry.phase.store(kvarutil_lock::kIdle);
      t->entries[kvarutil_lock::kEntries - 1].phase.store(kvarutil_lock::kHolding);  // unclaimed
      return munmap(mapped, sizeof(Table));
    });
    EXPECT_EQ(kvtest::run_in_child([&] { return lock_acquire(lock, 50000) == -1 ? 0 : 1; }), 0)
        << "the live holder keeps its hold";
    EXPECT_EQ(live.release(), 0);
  }
}

// ---- What another process may put at a semaphore's name ----

// A file that is no semaphore at the name (any user may make one there first): no lock opens it,
// nothing looking at it crashes (an empty file mapped as a semaphore ends the process with SIGBUS
// at the first store), and lock_state says it is unusable.
TEST_F(LockTest, AFileThatIsNoSemaphoreIsRefused) {
  using kvtest::Planted;
  struct Case {
    const char *label;
    Planted what;
    int error;  // lock_errno() of a record of the name
  } cases[] = {
      {"an empty file", Planted::kEmptyFile, EINVAL},
      {"one byte", Planted::kOneByte, EINVAL},
      {"a page", Planted::kPage, EINVAL},
      {"a pipe", Planted::kPipe, EINVAL},
      {"a folder", Planted::kFolder, EISDIR},
      {"a link", Planted::kLink, ELOOP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    ASSERT_TRUE(kvtest::plant(name.str(), c.what));
    EXPECT_EQ(kvtest::run_in_child([&] {
                for (int open_only = 0; open_only < 2; ++open_only) {
                  Lock lock(name.str(), open_only, 1);
                  if (lock_errno(lock) != c.error) return 1;
                  if (lock_acquire(lock, 1000) != -1) return 2;
                }
                int64_t owner = 0;
                if (lock_state(name.c_str(), nullptr) != LOCK_UNUSABLE) return 3;
                if (lock_private(name.c_str(), &owner) != -1 || owner != -1) return 4;
                return 0;
              }),
              0);
    kvtest::remove_tree(kvtest::semaphore_file(name.str()));
  }
}

// A semaphore another user made first under the name, taken and never given back: a lock of this
// library still opens it (such locks may be shared between users on purpose) and cannot take it;
// lock_private() says whose it is.
TEST_F(LockTest, ASemaphoreOfAnotherUserIsUsedAndNamedAsTheirs) {
  const uid_t uid = kvtest::second_user();
  if (uid == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  const int planted = kvtest::run_as_unprivileged(
      [&] { return kvtest::make_bare_semaphore(name_.str(), 0666, 0) ? 0 : 1; });
  ASSERT_EQ(planted, 0);
  int64_t owner = -1;
  EXPECT_EQ(lock_private(name_.c_str(), &owner), 0);
  EXPECT_EQ(owner, static_cast<int64_t>(uid));
  EXPECT_EQ(lock_state(name_.c_str(), nullptr), LOCK_HELD_ELSEWHERE);
  Lock lock(name_.str(), 1, 0);
  EXPECT_EQ(lock_errno(lock), 0);
  EXPECT_EQ(lock_acquire(lock, 1000), -1);
  Lock mine(name_.str() + "-mine", 0, 0);
  SemUnlink cleanup(name_.str() + "-mine");
  EXPECT_EQ(lock_private((name_.str() + "-mine").c_str(), &owner), 1);
  EXPECT_EQ(owner, static_cast<int64_t>(geteuid()));
}

// With no room left in the folder of shared memory, a lock never maps a file whose pages the
// system cannot give (a store there ends the process with SIGBUS): a holder table that gets no
// blocks leaves a bare semaphore, which still excludes, and a semaphore that gets none is refused.
TEST_F(LockTest, NoRoomForAHolderTableLeavesABareSemaphore) {
  const int code = kvtest::in_private_shm(
      [] {
        // A semaphore made by a program without this library, while there is room.
        if (!kvtest::make_bare_semaphore("/kvtest-full", 0600, 1)) return 1;
        const int filler = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        const std::string page(4096, 'x');
        while (write(filler, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        }
        void *lock = lock_init("/kvtest-full", 0, 1);
        if (lock_errno(lock) != 0) return 2;
        if (lock_state("/kvtest-full", nullptr) != LOCK_HELD_ELSEWHERE) return 3;  // no table
        const int other = kvtest::run_in_child([] {
          void *second = lock_init("/kvtest-full", 1, 0);
          const int taken = lock_acquire(second, 1000);
          lock_uninit(second);
          return taken == -1 ? 0 : 1;
        });
        if (other != 0) return 4;
        lock_release(lock);
        if (lock_acquire(lock, 1000) != 0) return 5;
        lock_uninit(lock);
        void *none = lock_init("/kvtest-none", 0, 1);
        const int error = lock_errno(none);
        lock_uninit(none);
        return error == ENOSPC ? 0 : 6;
      },
      "size=64k");
  if (code == kvtest::kNoPrivateShm)
    GTEST_SKIP() << "cannot mount a folder of shared memory of its own here";
  EXPECT_EQ(code, 0);
}

// ---- Cleaning up ----

// The names lock_each_own() gives, in its order.
std::vector<std::string> own_locks() {
  std::vector<std::string> names;
  lock_each_own(
      [](const char *name, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(name);
      },
      &names);
  return names;
}

// In a folder of shared memory of its own: lock_clean() removes this user's locks that nobody
// holds or has open (also one a dead holder left) and no other, and lock_each_own() lists this
// user's locks of this library, not another user's nor a bare semaphore.
TEST_F(LockTest, CleanRemovesOnlyThisUsersUnusedLocks) {
  const uid_t other = kvtest::second_user();
  if (other == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  const int code = kvtest::in_private_shm([] {
    struct Case {
      const char *name;
      std::function<bool()> make;  // true when done
      int error;                   // of lock_clean; 0: removed
      bool listed;                 // by lock_each_own
    } cases[] = {
        {"/unused",
         [] {
           lock_uninit(lock_init("/unused", 0, 0));
           return true;
         },
         0, true},
        {"/left-by-dead",
         [] {
           return kvtest::run_in_child([] {
                    lock_init("/left-by-dead", 0, 1);
                    return 0;
                  }) == 0;
         },
         0, true},
        {"/table-only",
         [] {
           lock_uninit(lock_init("/table-only", 0, 0));
           return sem_unlink("/table-only") == 0;
         },
         0, true},
        {"/bare", [] { return kvtest::make_bare_semaphore("/bare", 0600, 1); }, 0, false},
        {"/other-users",
         [] {
           return kvtest::run_as_unprivileged([] {
                    lock_uninit(lock_init("/other-users", 0, 0));
                    return 0;
                  }) == 0;
         },
         EPERM, false},
        {"/other-users-bare",
         [] {
           return kvtest::run_as_unprivileged([] {
                    return kvtest::make_bare_semaphore("/other-users-bare", 0644, 1) ? 0 : 1;
                  }) == 0;
         },
         EPERM, false},
        {"/missing", [] { return true; }, ENOENT, false},
    };
    std::vector<std::string> listed;
    for (const Case &c : cases) {
      if (!c.make()) return 1;
      if (c.listed) listed.push_back(c.name);
    }
    // Held by a live process, and open in one: in use.
    kvtest::HeldElsewhere held(kvtest::Via::kLockRecord, "/held");
    void *open = nullptr;
    kvtest::HeldElsewhere opened([&] { return lock_errno(open = lock_init("/open", 0, 0)) == 0; },
                                 [] { return true; });
    if (!held.holding() || !opened.holding()) return 2;
    listed.insert(listed.begin(), {"/held", "/open"});
    std::sort(listed.begin(), listed.end());
    if (own_locks() != listed) return 3;
    int64_t user = -1;
    if (lock_clean("/held", &user) != -1 || errno != EBUSY || user != held.pid()) return 4;
    if (lock_clean("/open", &user) != -1 || errno != EBUSY || user != opened.pid()) return 5;
    for (const Case &c : cases) {
      const bool removed = lock_clean(c.name, &user) == 0;
      if (removed != (c.error == 0) || (!removed && errno != c.error)) {
        std::fprintf(stderr, "%s: lock_clean gave %s (%s)\n", c.name, removed ? "0" : "-1",
                     std::strerror(errno));
        return 6;
      }
    }
    if (own_locks() != std::vector<std::string>{"/held", "/open"}) return 7;
    if (sem_value("/other-users") != 1 || sem_value("/other-users-bare") != 1 ||
        access(kvtest::table_file("/other-users").c_str(), F_OK) != 0)
      return 8;
    if (held.release() != 0) return 9;
    return lock_clean("/held", &user) == 0 && sem_value("/held") == -1 ? 0 : 10;
  });
  if (code == kvtest::kNoPrivateShm)
    GTEST_SKIP() << "cannot mount a folder of shared memory of its own here";
  EXPECT_EQ(code, 0);
}

// In a folder of shared memory of its own: a file of this user named like a holder table, without
// a semaphore beside it, is listed as a lock only when it has the size of a table (of this version
// or of the earlier one without the words after the entries), so that cleaning every listed lock
// leaves other programs' files of such names alone.
TEST_F(LockTest, OnlyFilesOfATablesSizeAreListedAsTablesWithoutSemaphore) {
  const int code = kvtest::in_private_shm([] {
    struct Case {
      const char *name;
      size_t size;
      bool listed;
    } cases[] = {
        {"/a-table", sizeof(kvarutil_lock::Table), true},
        {"/an-earlier-table", kvarutil_lock::kEntries * sizeof(kvarutil_lock::Entry), true},
        {"/an-empty-lock-file", 0, false},
        {"/another-programs", 100, false},
        {"/a-page-and-more", sizeof(kvarutil_lock::Table) + 1, false},
    };
    std::vector<std::string> listed;
    for (const Case &c : cases) {
      if (!kvtest::write_file(kvtest::table_file(c.name), std::string(c.size, 'd'))) return 1;
      if (c.listed) listed.push_back(c.name);
    }
    std::sort(listed.begin(), listed.end());
    const std::vector<std::string> found = own_locks();
    if (found != listed) return 2;
    int64_t user = 0;
    for (const std::string &name : found)
      if (lock_clean(name.c_str(), &user) != 0) return 3;
    for (const Case &c : cases) {
      const bool there = access(kvtest::table_file(c.name).c_str(), F_OK) == 0;
      if (there == c.listed) return 4;
      if (there && kvtest::read_file(kvtest::table_file(c.name)) != std::string(c.size, 'd'))
        return 5;
    }
    return 0;
  });
  if (code == kvtest::kNoPrivateShm)
    GTEST_SKIP() << "cannot mount a folder of shared memory of its own here";
  EXPECT_EQ(code, 0);
}

// lock_clean() while another process opens the lock, that process stopped after it opened the
// semaphore and before its entry was claimed (at the table's opening, and at the claim), the clean
// then finding nobody with the lock open; then this process takes the lock, made anew. The opener
// must end with the lock every later opener gets: kept on the removed semaphore, it would take it
// while this process holds the lock.
TEST_F(LockTest, CleaningWhileAProcessOpensTheLockLeavesItOneLock) {
  struct Case {
    const char *label;
    kvtest::Via via;
    const char *call;  // the opener's call at which the clean runs, after its table's opening
  } cases[] = {
      {"lock record, at the table's opening", kvtest::Via::kLockRecord, "openat"},
      {"lock record, at the claim of an entry", kvtest::Via::kLockRecord, "fcntl"},
      {"mutex, at the table's opening", kvtest::Via::kMutex, "openat"},
      {"mutex, at the claim of an entry", kvtest::Via::kMutex, "fcntl"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    lock_uninit(lock_init(name.c_str(), 0, 0));
    const std::string table = kvtest::table_file(name.str());
    const std::string tableFile = table.substr(table.rfind('/') + 1);
    bool tableOpened = false;
    int cleaned = -2;
    std::unique_ptr<Lock> holder;
    const int code = kvtest::run_watching_syscalls(
        {__NR_openat, __NR_fcntl},
        [&](const kvtest::Syscall &call, int) {
          const bool atTable = call.name() == "openat" && call.file() == tableFile;
          const bool here =
              std::string(c.call) == "openat"
                  ? atTable
                  : tableOpened && call.name() == "fcntl" && call.args[1] == F_OFD_SETLK;
          tableOpened = tableOpened || atTable;
          if (here && holder == nullptr) {
            int64_t user = 0;
            cleaned = lock_clean(name.c_str(), &user);
            holder = std::make_unique<Lock>(name.str(), 0, 1);
          }
          return kvtest::Verdict::run();
        },
        [&] {
          if (c.via == kvtest::Via::kMutex) {
            KvarMutex mutex;
            if (!mutex.Open(TStr(name.c_str()))) return 2;
            return mutex.Lock(1) ? 1 : 0;
          }
          Lock lock(name.str(), 0, 0);
          if (lock_errno(lock) != 0) return 2;
          return lock_acquire_if_available(lock) == 0 ? 1 : 0;
        });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_EQ(cleaned, 0) << "nobody had the lock open yet";
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(lock_errno(*holder), 0);
    EXPECT_EQ(code, 0) << "the opener took a removed semaphore while this process held the lock";
  }
}

// A clean that died after it marked the table (before its look at the claims, or after it removed
// the semaphore) leaves the mark: the next opener clears it and opens the lock, which then works.
TEST_F(LockTest, AMarkADeadCleanLeftIsClearedByTheNextOpener) {
  for (const bool semaphoreRemoved : {false, true}) {
    SCOPED_TRACE(semaphoreRemoved ? "semaphore removed" : "semaphore still there");
    SemName name;
    lock_uninit(lock_init(name.c_str(), 0, 0));
    {
      TableView table(name.str());
      ASSERT_NE(table.holders, nullptr);
      table.holders->table->removing.store(1);
    }
    if (semaphoreRemoved) {
      ASSERT_EQ(sem_unlink(name.c_str()), 0);
    }
    Lock lock(name.str(), 0, 0);
    ASSERT_EQ(lock_errno(lock), 0);
    EXPECT_TRUE(takes_over_a_killed_holder(name.str()));
    TableView table(name.str());
    ASSERT_NE(table.holders, nullptr);
    EXPECT_EQ(table.holders->table->removing.load(), 0u);
  }
}

// ---- Names ----

// Removing a lock removes its holder table too, and says when there was no semaphore; looking at
// a lock makes no table.
TEST_F(LockTest, RemovingTakesTheTableAndLookingMakesNone) {
  {
    Lock lock(name_.str(), 0, 0);
    ASSERT_EQ(access(kvtest::table_file(name_.str()).c_str(), F_OK), 0);
    lock_destroy(lock);
    EXPECT_EQ(access(kvtest::table_file(name_.str()).c_str(), F_OK), -1) << "lock_destroy";
  }
  lock_uninit(lock_init(name_.c_str(), 0, 0));
  EXPECT_EQ(lock_remove(name_.c_str()), 0);
  EXPECT_EQ(access(kvtest::table_file(name_.str()).c_str(), F_OK), -1) << "lock_remove";
  errno = 0;
  EXPECT_EQ(lock_remove(name_.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(kvtest::make_bare_semaphore(name_.str(), 0600, 1));
  EXPECT_EQ(lock_state(name_.c_str(), nullptr), LOCK_FREE);
  int64_t owner = -1;
  EXPECT_EQ(lock_private(name_.c_str(), &owner), 1);
  EXPECT_EQ(access(kvtest::table_file(name_.str()).c_str(), F_OK), -1) << "made by a look";
}

// A new semaphore gets the permission bits 0640 whatever the file-creation mask leaves: a wider
// one would let every user take it, give it back or leave it taken.
TEST_F(LockTest, ANewSemaphoreIsReadableByTheGroupAndWritableByTheUserAlone) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              umask(0);
              Lock lock(name_.str(), 0, 0);
              struct stat st;
              return lock_errno(lock) == 0 &&
                             stat(kvtest::semaphore_file(name_.str()).c_str(), &st) == 0 &&
                             (st.st_mode & 07777) == 0640
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(LockTest, NameIsStoredAsAscii) {
  SemName accented("/kvtest-\xc3\xa9");
  Lock lock(accented.str(), 0, 0);
  ASSERT_EQ(lock_errno(lock), 0);
  std::string want = accented.str();
  want.replace(want.find("\xc3\xa9"), 2, "??");
  EXPECT_EQ(text(Str::adopt(lock_name(lock))), want);
}

TEST_F(LockTest, DestroyRemovesTheNameTheLockWasOpenedUnder) {
  SemName accented("/kvtest-\xc3\xa9");
  std::string copy = accented.str();
  copy.replace(copy.find("\xc3\xa9"), 2, "??");  // the name as the record stores it
  SemUnlink cleanup(copy);
  Lock bystander(copy, 0, 0);
  Lock lock(accented.str(), 0, 0);
  ASSERT_EQ(lock_errno(lock), 0);
  lock_destroy(lock);
  EXPECT_EQ(sem_value(accented.str()), -1) << "the lock's own name is gone";
  EXPECT_EQ(sem_value(copy), 1) << "the semaphore named like the stored copy is left alone";
}

TEST_F(LockTest, RefusedNamesGiveInvalidRecordsThatDoNoHarm) {
  struct Case {
    const char *label;
    std::string name;
    int error;  // 0: any error number, the system's choice
  } cases[] = {
      {"empty", "", EINVAL},
      {"only the leading slash", "/", EINVAL},
      {"embedded slash", name_.str() + "/x", EINVAL},
      {"too long", "/" + std::string(1000, 'x'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    reports_.clear();
    for (int open_only = 0; open_only < 2; ++open_only) {
      void *lock = lock_init(c.name.c_str(), open_only, 1);
      ASSERT_NE(lock, nullptr);
      if (c.error != 0) {
        EXPECT_EQ(lock_errno(lock), c.error);
      } else {
        EXPECT_NE(lock_errno(lock), 0);
      }
      EXPECT_EQ(text(Str::adopt(lock_name(lock))), c.name);
      EXPECT_EQ(lock_acquire(lock, 0), -1);
      EXPECT_EQ(lock_acquire(lock, 500), -1);
      EXPECT_EQ(lock_acquire_if_available(lock), -1);
      lock_release(lock);  // holds nothing: reported, nothing posted
      lock_destroy(lock);
      lock_uninit(lock);
    }
    EXPECT_EQ(reports_.count(), 2u);
  }
}

TEST_F(LockTest, NullNameIsTheEmptyName) {
  void *lock = lock_init(nullptr, 0, 0);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock_errno(lock), EINVAL);
  lock_uninit(lock);
}

TEST_F(LockTest, NullHandleGivesNeutralResults) {
  EXPECT_EQ(lock_acquire(nullptr, 0), -1);
  EXPECT_EQ(lock_acquire_if_available(nullptr), -1);
  EXPECT_EQ(lock_errno(nullptr), EINVAL);
  EXPECT_EQ(lock_name(nullptr), nullptr);
  lock_release(nullptr);
  lock_destroy(nullptr);
  lock_uninit(nullptr);
  EXPECT_EQ(reports_.count(), 0u);
}

TEST_F(LockTest, RecordsLeaveNoTrackedMemory) {
  const uint64_t before = memory_allocated_count();
  lock_uninit(lock_init(name_.c_str(), 0, 1));
  lock_uninit(lock_init("", 0, 0));
  EXPECT_EQ(memory_allocated_count(), before);
}

// ---- Traces ----

// Splits captured output into lines, each keeping its end.
std::vector<std::string> lines(const std::string &out) {
  std::vector<std::string> result;
  std::string::size_type start = 0;
  while (start < out.size()) {
    std::string::size_type end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    result.push_back(out.substr(start, end - start));
    start = end;
  }
  return result;
}

std::string pointer_text(const void *p) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

TEST_F(LockTest, TracesTheLifeOfALock) {
  Debug = 1;
  const std::string pid = pid_text();
  void *lock = nullptr;
  const std::string out = kvtest::capture_stdout([&] {
    lock = lock_init(name_.c_str(), 0, 0);
    lock_release(lock);
    lock_destroy(lock);
    lock_destroy(lock);
  });
  lock_uninit(lock);
  const std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 6u) << out;
  EXPECT_EQ(got[0], pid + " EACCESS opening semaphore, trying again\n");
  const std::string opened = pid + " semaphore " + name_.str() + ":";
  ASSERT_EQ(got[1].compare(0, opened.size(), opened), 0) << got[1];
  const std::string handle = got[1].substr(opened.size(), got[1].size() - opened.size() - 1);
  EXPECT_NE(handle, pointer_text(SEM_FAILED));
  EXPECT_EQ(got[2], pid + " !!!!! Error,  extra release for lock " + handle + ": 0\n");
  EXPECT_EQ(got[3], pid + " lock destroy: " + handle + " " + name_.str() + "\n");
  EXPECT_EQ(got[4], got[3]);
  // The second destroy finds the name gone; this line has no line end.
  EXPECT_EQ(got[5], pid + " sem_unlink failed with " + std::to_string(ENOENT) + ":" +
                        std::strerror(ENOENT));
}

TEST_F(LockTest, TracesFailedOpens) {
  const std::string pid = pid_text();
  const std::string failed = pointer_text(SEM_FAILED);
  const std::string bad = name_.str() + "/x";
  struct Case {
    const char *label;
    std::string name;
    int open_only;
    std::string want;
  } cases[] = {
      {"open-only on a missing name", name_.str(), 1,
       pid + " EACCESS creating semaphore, fail\n" + pid + " semaphore " + name_.str() + ":" +
           failed + "\n"},
      {"a name the system refuses", bad, 0,
       pid + " Error opening semaphore: " + std::strerror(EINVAL) + "\n" + pid + " semaphore " +
           bad + ":" + failed + "\n"},
  };
  Debug = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(
        kvtest::capture_stdout([&] { lock_uninit(lock_init(c.name.c_str(), c.open_only, 0)); }),
        c.want);
  }
}

TEST_F(LockTest, OpeningAnExistingSemaphoreTracesOnlyTheResult) {
  Lock creator(name_.str(), 0, 0);
  Debug = 1;
  const std::string out =
      kvtest::capture_stdout([&] { lock_uninit(lock_init(name_.c_str(), 1, 1)); });
  const std::string opened = pid_text() + " semaphore " + name_.str() + ":";
  EXPECT_EQ(out.compare(0, opened.size(), opened), 0) << out;
  EXPECT_EQ(lines(out).size(), 1u) << out;
}

TEST_F(LockTest, PrintsNothingWhileDebugIsOff) {
  Debug = 0;
  const std::string out = kvtest::capture_stdout([&] {
    void *lock = lock_init(name_.c_str(), 0, 0);
    lock_release(lock);
    lock_destroy(lock);
    lock_destroy(lock);
    lock_uninit(lock);
    lock_uninit(lock_init(name_.c_str(), 1, 0));
    lock_uninit(lock_init("", 0, 0));
  });
  EXPECT_EQ(out, "");
}

}  // namespace

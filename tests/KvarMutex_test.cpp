// SPDX-License-Identifier: MIT
#include "kvarutil/KvarMutex.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/locks.h"
#include "support/privilege.h"
#include "support/temp_dir.h"

namespace {

using kvtest::Child;
using kvtest::Pipe;
using kvtest::sem_value;
using kvtest::SemName;
using kvtest::SemUnlink;
using kvtest::Shared;

// Posts the semaphore `name` once from outside any mutex object.
void post(const std::string &name) {
  sem_t *sem = sem_open(name.c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  sem_post(sem);
  sem_close(sem);
}

class KvarMutexTest : public ::testing::Test {
 protected:
  SemName name_;
};

// ---- Opening and names ----

TEST_F(KvarMutexTest, OpenCreatesTheSemaphoreFree) {
  KvarMutex mutex;
  EXPECT_FALSE(mutex.Open(TStr("")));
  EXPECT_FALSE(mutex.Open(TStr()));
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  EXPECT_EQ(sem_value(name_.str()), 1);
  EXPECT_FALSE(mutex.IsLocked());
}

// A new mutex's semaphore gets the permission bits 0644 whatever the file-creation mask leaves: a
// wider one would let every user give it back or leave it taken.
TEST_F(KvarMutexTest, ANewMutexIsWritableByItsUserAlone) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              umask(0);
              KvarMutex mutex;
              struct stat st;
              return mutex.Open(name_.c_str()) &&
                             stat(kvtest::semaphore_file(name_.str()).c_str(), &st) == 0 &&
                             (st.st_mode & 07777) == 0644
                         ? 0
                         : 1;
            }),
            0);
}

TEST_F(KvarMutexTest, LongNamesAreCutToWholeCharactersBelow31Bytes) {
  const std::string e = "\xc3\xa9";         // 2 bytes
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  struct Case {
    const char *label;
    std::string tail;  // after the unique stem, padded with 'a' to `bytes`
    int bytes;
    int kept_bytes;  // of the padded name
  } cases[] = {
      {"30 bytes: unchanged", "", 30, 30},
      {"31 bytes: 30 characters", "", 31, 30},
      {"40 bytes: 30 characters", "", 40, 30},
      {"2-byte characters: fewer than 30", e + e + e + e + e + e, 31, 29},
      {"3-byte character at the cut", euro, 32, 29},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName stem("/kvm");
    std::string full = stem.str();
    const std::string pad(static_cast<size_t>(c.bytes) - full.size() - c.tail.size(), 'a');
    full += pad + c.tail;
    ASSERT_EQ(full.size(), static_cast<size_t>(c.bytes));
    const std::string kept = full.substr(0, static_cast<size_t>(c.kept_bytes));
    SemUnlink cleanup(kept);
    KvarMutex mutex;
    ASSERT_TRUE(mutex.Open(full.c_str()));
    EXPECT_EQ(sem_value(kept), 1);
    if (kept != full) {
      EXPECT_EQ(sem_value(full), -1);
    }
  }
}

TEST_F(KvarMutexTest, NamesSharingTheirFirst30CharactersAreOneMutex) {
  std::string base = name_.str();
  base += std::string(30 - base.size(), 'm');
  SemUnlink cleanup(base);
  KvarMutex a, b;
  ASSERT_TRUE(a.Open((base + "-first-mutex").c_str()));
  ASSERT_TRUE(b.Open((base + "-second-mutex").c_str()));
  ASSERT_TRUE(a.Lock(-1));
  EXPECT_FALSE(b.Lock(250));
  ASSERT_TRUE(a.UnLock());
  EXPECT_TRUE(b.Lock(250));
}

// Whether a mutex is this user's alone, for each way another user can make it first: what Open and
// IsPrivate give, and that nothing crashes (an empty file mapped as a semaphore would end the
// process with SIGBUS).
TEST_F(KvarMutexTest, IsPrivateOnlyWhenTheSemaphoreAndItsTableAreThisUsersAlone) {
  const uid_t uid = kvtest::second_user();
  if (uid == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  struct Case {
    const char *label;
    bool asOtherUser;                                // `plant` runs as nobody
    std::function<bool(const std::string &)> plant;  // before the mutex is opened
    bool opens, isPrivate;
  } cases[] = {
      {"made here", false, [](const std::string &) { return true; }, true, true},
      {"a semaphore of another user", true,
       [](const std::string &name) { return kvtest::make_bare_semaphore(name, 0644, 1u); }, true,
       false},
      {"a semaphore others may write", false,
       [](const std::string &name) {
         return kvtest::make_bare_semaphore(name, 0644, 1u) &&
                chmod(kvtest::semaphore_file(name).c_str(), 0666) == 0;
       },
       true, false},
      {"a holder table of another user", true,
       [](const std::string &name) { return kvtest::write_file(kvtest::table_file(name), ""); },
       true, false},
      {"an empty file", true,
       [](const std::string &name) { return kvtest::plant(name, kvtest::Planted::kEmptyFile); },
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SemName name;
    ASSERT_EQ(c.asOtherUser
                  ? kvtest::run_as_unprivileged([&] { return c.plant(name.str()) ? 0 : 1; })
                  : (c.plant(name.str()) ? 0 : 1),
              0);
    EXPECT_EQ(kvtest::run_in_child([&] {
                KvarMutex mutex;
                if (mutex.Open(name.c_str()) != c.opens) return 1;
                if (mutex.IsPrivate() != c.isPrivate) return 2;
                return !c.opens || (mutex.Lock(-1) && mutex.UnLock()) ? 0 : 3;
              }),
              0);
    kvtest::remove_tree(kvtest::semaphore_file(name.str()));
  }
}

// ---- Locking ----

TEST_F(KvarMutexTest, LimitsOfZeroOrBelowOtherThanMinusOneFailAtOnce) {
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  for (int limit : {0, -5, -2}) {
    SCOPED_TRACE(limit);
    EXPECT_FALSE(mutex.Lock(limit));
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(sem_value(name_.str()), 1);
  }
  EXPECT_TRUE(mutex.Lock(-1));
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_EQ(sem_value(name_.str()), 0);
}

TEST_F(KvarMutexTest, TimedLockGivesUpAfterItsLimit) {
  kvtest::HeldElsewhere holder(kvtest::Via::kMutex, name_.str());
  ASSERT_TRUE(holder.holding());
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  struct Case {
    int limit;
    long long at_least_us;
  } cases[] = {{1, 1}, {100, 100}, {250, 250}, {1000, 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    const long long start = kvtest::now_us();
    EXPECT_FALSE(mutex.Lock(c.limit));
    EXPECT_GE(kvtest::now_us() - start, c.at_least_us);
    EXPECT_FALSE(mutex.IsLocked());
  }
  EXPECT_EQ(holder.release(), 0);
  EXPECT_TRUE(mutex.Lock(1000));
}

// A second Lock on an object that holds the mutex keeps the one hold, whatever its limit: it
// neither waits for the object itself nor drops the flag, and one UnLock gives the mutex back.
TEST_F(KvarMutexTest, LockingAHeldObjectAgainKeepsItsOneHold) {
  for (int limit :
       {1000, 250, 1, 0, -5, -1}) {  // -1 last: an object waiting for itself there never returns
    SCOPED_TRACE(limit);
    KvarMutex mutex;
    ASSERT_TRUE(mutex.Open(name_.c_str()));
    ASSERT_TRUE(mutex.Lock(-1));
    EXPECT_TRUE(mutex.Lock(limit)) << "waited for itself";
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_EQ(sem_value(name_.str()), 0);
    EXPECT_TRUE(mutex.UnLock());
    EXPECT_EQ(sem_value(name_.str()), 1);
    EXPECT_FALSE(mutex.UnLock());
  }
}

// A timed wait ends once its limit has passed on the monotonic clock, however much each of its
// sleeps oversleeps: a waiter stopped past its limit gives up when it goes on, though the mutex was
// given back meanwhile.
TEST_F(KvarMutexTest, TimedLockEndsWhenItsLimitHasPassed) {
  kvtest::HeldElsewhere holder(kvtest::Via::kMutex, name_.str());
  ASSERT_TRUE(holder.holding());
  constexpr int kLimit = 200000;
  EXPECT_EQ(kvtest::wait_stopped_past_its_limit(
                holder,
                [&] {
                  KvarMutex mutex;
                  return mutex.Open(name_.c_str()) && mutex.Lock(kLimit);
                },
                kLimit),
            0)
      << "the sleeps were counted instead of the time";
}

TEST_F(KvarMutexTest, UnLockResults) {
  KvarMutex never_opened;
  EXPECT_TRUE(never_opened.UnLock());
  EXPECT_FALSE(never_opened.Lock(-1));
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  EXPECT_FALSE(mutex.UnLock());  // not held
  EXPECT_EQ(sem_value(name_.str()), 1);
  ASSERT_TRUE(mutex.Lock(-1));
  EXPECT_TRUE(mutex.UnLock());
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_EQ(sem_value(name_.str()), 1);
  EXPECT_FALSE(mutex.UnLock());  // once only
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(KvarMutexTest, TimedWaitTakesTheSemaphoreWithoutTheFlag) {
  KvarUnixMutexImp imp;
  EXPECT_FALSE(imp.TimedWait(1000));  // nothing open
  ASSERT_TRUE(imp.Open(name_.c_str()));
  EXPECT_FALSE(imp.TimedWait(0));
  EXPECT_FALSE(imp.TimedWait(-1));
  EXPECT_TRUE(imp.TimedWait(1000));
  EXPECT_FALSE(imp.IsLocked());
  EXPECT_EQ(sem_value(name_.str()), 0);
  const long long start = kvtest::now_us();
  EXPECT_FALSE(imp.TimedWait(250));  // taken: tries at 0, 100, 200, sleeps 100, 100, 50
  EXPECT_GE(kvtest::now_us() - start, 250);
  post(name_.str());
}

// One process holds the mutex; a second opens and closes its own object; a third that opens the
// name only afterwards must still wait, and gets the mutex once the first releases it.
TEST_F(KvarMutexTest, EveryObjectOnANameSharesOneSemaphore) {
  kvtest::HeldElsewhere holder(kvtest::Via::kMutex, name_.str());
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(kvtest::run_in_child([&] {
              KvarMutex passer;
              return passer.Open(name_.c_str()) && passer.Close() ? 0 : 1;
            }),
            0);
  Pipe waiting;
  Child latecomer([&] {
    KvarMutex mine;
    if (!mine.Open(name_.c_str())) return 1;
    if (mine.Lock(2000)) return 2;  // still held by the first
    waiting.send('w');
    return mine.Lock(-1) && mine.UnLock() ? 0 : 3;
  });
  waiting.close_write();
  ASSERT_EQ(waiting.receive(), 'w');
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(latecomer.wait(), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// Lock(-1) returns only once the mutex is held, whatever signals arrive while it waits.
TEST_F(KvarMutexTest, UnlimitedLockWaitsThroughSignals) {
  Shared<std::atomic<int>> released;
  KvarMutex mine;
  kvtest::HeldElsewhere holder([&] { return mine.Open(name_.c_str()) && mine.Lock(-1); },
                               [&] {
                                 *released = 1;
                                 return mine.UnLock();
                               });
  ASSERT_TRUE(holder.holding());
  Pipe ready;
  Child waiter([&] {
    volatile sig_atomic_t *signals = kvtest::interrupt_on_sigusr1();
    KvarMutex waiting;
    if (!waiting.Open(name_.c_str())) return 1;
    ready.send('w');
    if (!waiting.Lock(-1)) return 2;
    if (*released != 1) return 3;
    if (*signals == 0) return 4;
    return waiting.IsLocked() && waiting.UnLock() ? 0 : 5;
  });
  ready.close_write();
  ASSERT_EQ(ready.receive(), 'w');
  kvtest::send_sigusr1_repeatedly(waiter.pid(), 3);
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(waiter.wait(), 0);
}

// Several processes update one counter in place under the mutex; none of the updates is lost.
TEST_F(KvarMutexTest, ExcludesProcessesFromEachOther) {
  struct Counter {
    int value;
    std::atomic<int> inside;
    std::atomic<int> most;
  };
  Shared<Counter> counter;
  constexpr int kChildren = 4, kRounds = 25;
  kvtest::Gate start;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Child>([&] {
      KvarMutex mine;
      if (!mine.Open(name_.c_str())) return 1;
      start.wait();
      for (int round = 0; round < kRounds; ++round) {
        if (!mine.Lock(-1)) return 2;
        const int now = ++counter->inside;
        if (now > counter->most) counter->most = now;
        const int seen = counter->value;
        usleep(100);
        counter->value = seen + 1;
        --counter->inside;
        if (!mine.UnLock()) return 3;
      }
      return 0;
    }));
  }
  start.release(kChildren);
  for (auto &child : children) EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(counter->value, kChildren * kRounds);
  EXPECT_EQ(counter->most.load(), 1);
}

// ---- Holders that die ----

TEST_F(KvarMutexTest, KilledHoldersAreTakenOverAndNeverLetTwoHoldersIn) {
  kvtest::TempDir dir("kvmutex-kill");
  kvtest::Witness witness(dir.file("marker"));
  const kvtest::KillReport report =
      kvtest::contend_with_kills(kvtest::Via::kMutex, name_.str(), witness, 200, false);
  EXPECT_EQ(report.kills, 200);
  EXPECT_EQ(report.overlaps, 0);
  EXPECT_EQ(report.recoveries, report.kills) << "each killed holder's hold taken over once";
  EXPECT_EQ(report.unfinished, 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// ---- Closing and destruction ----

TEST_F(KvarMutexTest, CloseGivesUpTheHandleOnly) {
  KvarMutex mutex;
  EXPECT_FALSE(mutex.Close());  // nothing open
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  ASSERT_TRUE(mutex.Lock(-1));
  EXPECT_TRUE(mutex.Close());
  EXPECT_FALSE(mutex.Close());
  EXPECT_EQ(sem_value(name_.str()), 0);  // the name stays, and so does the hold
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_TRUE(mutex.UnLock());  // nothing open: nothing to post
  EXPECT_EQ(sem_value(name_.str()), 0);
  post(name_.str());
}

TEST_F(KvarMutexTest, ReopeningNeverPostsASemaphoreTheObjectDidNotTake) {
  SemName other;
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  ASSERT_TRUE(mutex.Lock(-1));
  ASSERT_TRUE(mutex.Open(other.c_str()));  // the held one is given back first
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_EQ(sem_value(name_.str()), 1);
  EXPECT_FALSE(mutex.UnLock());
  EXPECT_EQ(sem_value(other.str()), 1);

  ASSERT_TRUE(mutex.Lock(-1));
  ASSERT_TRUE(mutex.Close());              // closed while held: stays taken
  ASSERT_TRUE(mutex.Open(name_.c_str()));  // a fresh handle is not held
  EXPECT_FALSE(mutex.UnLock());
  EXPECT_EQ(sem_value(name_.str()), 1);  // 2 would let two holders in
  post(other.str());
}

TEST_F(KvarMutexTest, DestructorReleasesOnlyWhatItHolds) {
  {
    KvarMutex mutex;
    ASSERT_TRUE(mutex.Open(name_.c_str()));
    ASSERT_TRUE(mutex.Lock(-1));
  }
  EXPECT_EQ(sem_value(name_.str()), 1);
  KvarMutex holder;
  ASSERT_TRUE(holder.Open(name_.c_str()));
  ASSERT_TRUE(holder.Lock(-1));
  {
    KvarMutex bystander;
    ASSERT_TRUE(bystander.Open(name_.c_str()));
    EXPECT_FALSE(bystander.Lock(200));
  }
  EXPECT_EQ(sem_value(name_.str()), 0);
}

// What a dead holder leaves stays taken until a waiter has looked for dead holders: a wait shorter
// than that sees it held.
TEST_F(KvarMutexTest, ProcessEndingWhileHoldingLeavesTheMutexHeld) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              KvarMutex *leaked = new KvarMutex;
              return leaked->Open(name_.c_str()) && leaked->Lock(-1) ? 0 : 1;
            }),
            0);
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  EXPECT_FALSE(mutex.Lock(300));
}

// An object closed while it holds keeps the hold for its process: no waiter takes it over while
// that process lives, and the next waiter does once it has died.
TEST_F(KvarMutexTest, AHoldWhoseHandleWasClosedIsTakenOverOnlyAfterItsProcessDies) {
  kvtest::HeldElsewhere closed(
      [&] {
        KvarMutex *mine = new KvarMutex;  // kept for the life of the child
        return mine->Open(name_.c_str()) && mine->Lock(-1) && mine->Close() && mine->IsLocked();
      },
      [] { return true; });
  ASSERT_TRUE(closed.holding());
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  EXPECT_FALSE(mutex.Lock(50000)) << "the live process's hold was taken over";
  kill(closed.pid(), SIGKILL);
  EXPECT_EQ(closed.release(), 128 + SIGKILL);
  EXPECT_TRUE(mutex.Lock(1000000));
  EXPECT_TRUE(mutex.UnLock());
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// ---- The standard guards and KvarMutexLocker ----

// Whether another process can take the mutex `name` now (one attempt; it gives the mutex back).
bool free_for_another_process(const std::string &name) {
  Child other([&] {
    KvarMutex mutex;
    if (!mutex.Open(name.c_str())) return 2;
    if (!mutex.try_lock()) return 1;
    mutex.unlock();
    return 0;
  });
  return other.wait() == 0;
}

TEST_F(KvarMutexTest, GuardsHoldTheMutexAgainstAnotherProcessForTheirScope) {
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  struct Case {
    const char *what;
    std::function<void(const std::function<void()> &inside)> guard;
  } cases[] = {
      {"std::lock_guard",
       [&](const std::function<void()> &inside) {
         std::lock_guard<KvarMutex> guard(mutex);
         inside();
       }},
      {"std::unique_lock",
       [&](const std::function<void()> &inside) {
         std::unique_lock<KvarMutex> guard(mutex);
         EXPECT_TRUE(guard.owns_lock());
         inside();
       }},
      {"std::unique_lock, try_to_lock",
       [&](const std::function<void()> &inside) {
         std::unique_lock<KvarMutex> guard(mutex, std::try_to_lock);
         EXPECT_TRUE(guard.owns_lock());
         inside();
       }},
      {"std::scoped_lock",
       [&](const std::function<void()> &inside) {
         std::scoped_lock<KvarMutex> guard(mutex);
         inside();
       }},
      {"KvarMutexLocker",
       [&](const std::function<void()> &inside) {
         KvarMutexLocker locker(mutex);
         EXPECT_TRUE(locker.isLocked());
         inside();
       }},
      {"KvarMutexLocker with a limit",
       [&](const std::function<void()> &inside) {
         KvarMutexLocker locker(mutex, 1000);
         EXPECT_TRUE(locker.isLocked());
         inside();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(free_for_another_process(name_.str()));
    c.guard([&] {
      EXPECT_TRUE(mutex.IsLocked());
      EXPECT_FALSE(free_for_another_process(name_.str()));
    });
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(sem_value(name_.str()), 1);
  }
}

TEST_F(KvarMutexTest, GuardsOfAMutexThatCannotBeTakenHoldNothing) {
  KvarMutex unopened;
  EXPECT_THROW(std::lock_guard<KvarMutex> guard(unopened), std::system_error);
  EXPECT_FALSE(unopened.try_lock());
  {
    KvarMutexLocker locker(unopened);
    EXPECT_FALSE(locker.isLocked());
  }
  // Held by another process: the standard try and a locker with a limit give up, and neither gives
  // back what the other process holds.
  KvarMutex mutex;
  ASSERT_TRUE(mutex.Open(name_.c_str()));
  Pipe held, done;
  Child holder([&] {
    KvarMutex theirs;
    if (!theirs.Open(name_.c_str()) || !theirs.Lock(-1)) return 1;
    held.send();
    done.receive();
    return theirs.UnLock() ? 0 : 2;
  });
  held.receive();
  {
    std::unique_lock<KvarMutex> guard(mutex, std::try_to_lock);
    EXPECT_FALSE(guard.owns_lock());
  }
  {
    KvarMutexLocker locker(mutex, 1000);
    EXPECT_FALSE(locker.isLocked());
  }
  EXPECT_EQ(sem_value(name_.str()), 0);  // still the holder's
  done.send();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(sem_value(name_.str()), 1);
}

// A child forked while its parent holds a mutex, destroying its copy (as its exit's clean-up
// does): the hold is the parent's, and stays so.
TEST_F(KvarMutexTest, AChildDestroyingItsCopyOfAHeldMutexLeavesTheParentsHold) {
  auto *mutex = new KvarMutex;
  ASSERT_TRUE(mutex->Open(name_.c_str()));
  ASSERT_TRUE(mutex->Lock(-1));
  EXPECT_EQ(kvtest::run_in_child([&] {
              delete mutex;
              return 0;
            }),
            0);
  EXPECT_EQ(sem_value(name_.str()), 0);
  EXPECT_TRUE(mutex->UnLock());
  EXPECT_EQ(sem_value(name_.str()), 1);
  delete mutex;
}

}  // namespace

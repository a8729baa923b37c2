// SPDX-License-Identifier: MIT
// The settings store's lock: savers killed while others save, a bounded wait for a lock a live
// process holds, and a lock the system refuses.
#include "kvarutil/KvarSettings.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/internal/byte_lock_internal.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/internal/settings_file_internal.h"
#include "support/child.h"
#include "support/locks.h"
#include "support/privilege.h"
#include "support/settings_support.h"
#include "support/syscall_faults.h"

namespace {

using kvtest::SettingsFile;

constexpr int kSavers = 8;
constexpr int kSaves = 50;

// Eight processes save 50 settings each into one file while three of them are killed again and
// again at random moments (a killed one starts again where its confirmed saves end), also while
// they hold the file's lock: nobody hangs, the file parses, and every setting whose save returned
// true is in it.
TEST(KvarSettingsLockTest, SaversKilledWhileOthersSaveLoseNoConfirmedSetting) {
  SettingsFile file;
  struct Saved {
    std::atomic<int> saved[kSavers][kSaves];
    std::atomic<int> next[kSavers];  // the first round a saver has not confirmed
  };
  kvtest::Shared<Saved> confirmed;
  const auto saver = [&](int p) {
    return kvtest::spawn([&, p] {
      for (int r = confirmed->next[p]; r < kSaves; ++r) {
        KvarSettings s;
        if (!s.open(TPath(file.path().c_str()))) return 1;
        s.setData(("P" + std::to_string(p)).c_str(), ("k" + std::to_string(r)).c_str(), "v");
        if (!s.save(TPath(file.path().c_str()))) return 2;
        confirmed->saved[p][r] = 1;
        confirmed->next[p] = r + 1;
      }
      return 0;
    });
  };
  std::vector<pid_t> savers;
  for (int p = 0; p < kSavers; ++p) savers.push_back(saver(p));
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (int kill_round = 0; kill_round < 24; ++kill_round) {
    usleep(static_cast<useconds_t>(1000 + random() % 4000));
    const int victim = static_cast<int>(random() % 3);
    kill(savers[victim], SIGKILL);
    const int code = kvtest::wait_exit(savers[victim]);
    EXPECT_TRUE(code == 0 || code == 128 + SIGKILL) << "saver " << victim << ": " << code;
    savers[victim] = saver(victim);
  }
  for (int p = 0; p < kSavers; ++p) {
    SCOPED_TRACE("saver " + std::to_string(p));
    EXPECT_EQ(kvtest::wait_exit(savers[p]), 0);
  }
  KvarSettings after;
  ASSERT_TRUE(after.open(TPath(file.path().c_str())));
  for (int p = 0; p < kSavers; ++p) {
    for (int r = 0; r < kSaves; ++r) {
      TStr value;
      EXPECT_EQ(confirmed->saved[p][r].load(), 1) << "P" << p << "/k" << r;
      EXPECT_TRUE(after.getData(("P" + std::to_string(p)).c_str(),
                                ("k" + std::to_string(r)).c_str(), value))
          << "P" << p << "/k" << r;
    }
  }
}

// open() and save() with a bounded wait give up on a lock that a live process keeps, and take over
// at once the lock of one that died.
TEST(KvarSettingsLockTest, ABoundedWaitGivesUpOnALiveHolderOnly) {
  SettingsFile file;
  {
    KvarSettings seed;
    ASSERT_TRUE(seed.open(TPath(file.path().c_str())));
    seed.setData("S", "k", "v");
    ASSERT_TRUE(seed.save(TPath(file.path().c_str())));
  }
  const std::string lock = KvarUnixMutexImp::systemName(file.lockName(getuid()).c_str()).toUtf8();
  {
    kvtest::HeldElsewhere live(kvtest::Via::kMutex, lock);
    ASSERT_TRUE(live.holding());
    KvarSettings s;
    s.setLockWait(100000);
    const long long start = kvtest::now_us();
    EXPECT_FALSE(s.open(TPath(file.path().c_str())));
    EXPECT_EQ(s.lastError(), ETIMEDOUT);
    EXPECT_GE(kvtest::now_us() - start, 100000);
    ASSERT_TRUE(s.parse(TStr("<KvarSettings/>")));
    s.setData("S", "k2", "v2");
    EXPECT_FALSE(s.save(TPath(file.path().c_str())));
    EXPECT_EQ(s.lastError(), ETIMEDOUT);
    EXPECT_EQ(live.release(), 0);
  }
  {
    kvtest::HeldElsewhere killed(kvtest::Via::kMutex, lock);
    ASSERT_TRUE(killed.holding());
    kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.release(), 128 + SIGKILL);
    KvarSettings s;
    s.setLockWait(1000000);
    EXPECT_TRUE(s.open(TPath(file.path().c_str())));
    EXPECT_EQ(kvtest::listing(s, {"S"}), "S/k=v\n");
  }
}

// The bounded wait holds for the file's own lock too, which saves and reads through other names of
// the file take: a save through another name that holds the file keeps a save waiting, and one
// that rewrites the file in place keeps a read waiting, no longer than the wait. Each gives false
// with ETIMEDOUT and leaves the file as it was.
TEST(KvarSettingsLockTest, ABoundedWaitGivesUpOnTheFileHeldThroughAnotherName) {
  struct Case {
    const char *what;
    std::vector<off_t> held;  // bytes the other name's save holds for writing
    bool openWaits;           // the open waits, not only the save
  } cases[] = {
      {"a save through another name holds the file", {kvarutil_settings_file::kSaverByte}, false},
      {"a save through another name rewrites the file in place",
       {kvarutil_settings_file::kSaverByte, kvarutil_settings_file::kRewriteByte,
        kvarutil_settings_file::kReaderByte},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    {
      KvarSettings seed;
      ASSERT_TRUE(seed.open(TPath(file.path().c_str())));
      seed.setData("S", "k", "v");
      ASSERT_TRUE(seed.save(TPath(file.path().c_str())));
    }
    const std::string before = kvtest::read_file(file.path());
    int fd = -1;
    kvtest::HeldElsewhere other(
        [&] {
          fd = open(file.path().c_str(), O_RDWR | O_CLOEXEC);
          for (const off_t byte : c.held) {
            struct flock lock = kvarutil_internal::one_byte(F_WRLCK, byte);
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
          }
          return true;
        },
        [&] { return close(fd) == 0; });
    ASSERT_TRUE(other.holding());
    kvtest::Pipe done;
    kvtest::Child waiter([&] {
      KvarSettings s;
      s.setLockWait(100000);
      const bool opened = s.open(TPath(file.path().c_str()));
      if (opened == c.openWaits || (!opened && s.lastError() != ETIMEDOUT)) return 1;
      if (!opened && !s.parse(TStr("<KvarSettings/>"))) return 2;
      s.setData("S", "k2", "v2");
      if (s.save(TPath(file.path().c_str())) || s.lastError() != ETIMEDOUT) return 3;
      done.send();
      return 0;
    });
    done.close_write();
    if (done.receive() != 'x') {
      ADD_FAILURE() << "the waiter ended without saying so";
      continue;  // the waiter and the holder are killed
    }
    EXPECT_EQ(waiter.wait(), 0);
    EXPECT_EQ(other.release(), 0);
    EXPECT_EQ(kvtest::read_file(file.path()), before);
  }
}

// A lock name the system refuses (here a semaphore of that name that the saving user may not
// open) lets open() and save() go on without the lock, as they always have.
TEST(KvarSettingsLockTest, ALockTheSystemRefusesLetsOpenAndSaveGoOn) {
  SettingsFile file;
  uid_t uid = getuid();
  gid_t gid = getgid();
  const std::string folder = file.dir().path() + "/rw";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_TRUE(kvtest::unprivileged_ids(uid, gid)) << "no unprivileged user to drop to";
    ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
  }
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  const std::string path = folder + "/" + file.baseName();
  // Taken, and closed to everybody but root: a store that waited for it would never return.
  const std::string lock = file.lockName(uid);
  sem_t *refused = sem_open(lock.c_str(), O_CREAT | O_EXCL, 0, 0u);
  ASSERT_NE(refused, SEM_FAILED);
  sem_close(refused);
  KVTEST_AS_UNPRIVILEGED([&] {
    alarm(kvtest::kTestTimeoutMs / 1000);  // a store that waits for the lock ends no later
    {
      KvarSettings s;
      if (!s.open(TPath(path.c_str()))) return 1;
      s.setData("S", "k", "v");
      if (!s.save(TPath(path.c_str()))) return 2;
    }
    KvarSettings again;
    if (!again.open(TPath(path.c_str()))) return 3;
    return kvtest::listing(again, {"S"}) == "S/k=v\n" ? 0 : 4;
  });
  EXPECT_EQ(kvtest::sem_value(lock), 0) << "the refused semaphore was left alone";
}

// What another user puts first at the name of this user's lock (anybody may make files where the
// semaphores are): a semaphore taken for good, or an empty file that would end a process mapping it
// as a semaphore with SIGBUS. The store does not use such a lock: open(), save() and a read after
// it go on under the file's own lock, without waiting for it and without a crash, and leave it
// alone.
TEST(KvarSettingsLockTest, ALockAnotherUserMadeFirstIsNotUsed) {
  const uid_t uid = kvtest::second_user();
  if (uid == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  struct Case {
    const char *what;
    std::function<bool(const std::string &lock)> plant;  // run as the other user
  } cases[] = {
      {"a semaphore taken for good",
       [](const std::string &lock) { return kvtest::make_bare_semaphore(lock, 0666, 0u); }},
      {"an empty file",
       [](const std::string &lock) {
         return kvtest::write_file(kvtest::semaphore_file(lock), "") &&
                chmod(kvtest::semaphore_file(lock).c_str(), 0666) == 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string lock = KvarUnixMutexImp::systemName(file.lockName(getuid()).c_str()).toUtf8();
    ASSERT_EQ(kvtest::run_as_unprivileged([&] { return c.plant(lock) ? 0 : 1; }), 0);
    const std::string before = kvtest::read_file(kvtest::semaphore_file(lock));
    EXPECT_EQ(kvtest::run_in_child([&] {
                KvarSettings s;
                s.setLockWait(2000000);  // a store that waited for the planted lock gives up
                if (!s.open(TPath(file.path().c_str()))) return 1;
                s.setData("S", "k", "v");
                if (!s.save(TPath(file.path().c_str()))) return 2;
                KvarSettings again;
                again.setLockWait(2000000);
                if (!again.open(TPath(file.path().c_str()))) return 3;
                return kvtest::listing(again, {"S"}) == "S/k=v\n" ? 0 : 4;
              }),
              0);
    EXPECT_EQ(kvtest::read_file(kvtest::semaphore_file(lock)), before) << "left alone";
    kvtest::remove_tree(kvtest::semaphore_file(lock));
  }
}

// Another user holds a lock on a shared store's lock file (a POSIX lock, which any user who may
// open the file can take): a read and a save with a bounded wait give up after it with ETIMEDOUT,
// as for the named lock, instead of waiting for good.
TEST(KvarSettingsLockTest, ABoundedWaitGivesUpOnTheSharedLockFileHeldByAnotherUser) {
  if (kvtest::second_user() == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  SettingsFile file;
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0777), 0);
  {
    KvarSettings seed(true);
    ASSERT_TRUE(seed.open(TPath(file.path().c_str())));
    seed.setData("S", "k", "v");
    ASSERT_TRUE(seed.save(TPath(file.path().c_str())));
  }
  const std::string lockFile = file.path() + ".lock";
  int fd = -1;
  kvtest::HeldElsewhere other(
      [&] {
        if (!kvtest::drop_privileges()) return false;
        fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && lockf(fd, F_LOCK, 0) == 0;
      },
      [&] { return close(fd) == 0; });
  ASSERT_TRUE(other.holding());
  EXPECT_EQ(kvtest::run_in_child([&] {
              KvarSettings s(true);
              s.setLockWait(200000);
              if (s.open(TPath(file.path().c_str())) || s.lastError() != ETIMEDOUT) return 1;
              if (!s.parse(TStr("<KvarSettings/>"))) return 2;
              s.setData("S", "k2", "v2");
              return !s.save(TPath(file.path().c_str())) && s.lastError() == ETIMEDOUT ? 0 : 3;
            }),
            0);
  EXPECT_EQ(other.release(), 0);
  KvarSettings after(true);
  ASSERT_TRUE(after.open(TPath(file.path().c_str())));
  EXPECT_EQ(kvtest::listing(after, {"S"}), "S/k=v\n");
}

// A shared store's lock file that the system will not lock (ENOLCK, as a network file system
// without a lock service says) is gone without, as one that cannot be opened is, whether the store
// waits for its locks without limit or not: open() and save() go on under the file's own lock.
// (Without a limit, the refusal failed them with ETIMEDOUT, a wait that never ran out.)
TEST(KvarSettingsLockTest, ALockFileTheSystemWillNotLockLetsOpenAndSaveGoOn) {
  for (const int64_t wait : {int64_t(0), int64_t(60000000)}) {
    SCOPED_TRACE(wait == 0 ? "no limit" : "a limit");
    SettingsFile file;
    {
      KvarSettings s(true);
      ASSERT_TRUE(s.open(TPath(file.path().c_str())) && s.setData("S", "k", "v") &&
                  s.save(TPath(file.path().c_str())));
    }
    int refused = 0;
    const int code = kvtest::run_watching_syscalls(
        {__NR_fcntl},
        [&](const kvtest::Syscall &call, int) {
          // Only the lock file's lock is a process's record lock; the others are the open file's.
          if (call.args[1] != F_SETLKW && call.args[1] != F_SETLK) return kvtest::Verdict::run();
          ++refused;
          return kvtest::Verdict::fail(ENOLCK);
        },
        [&] {
          KvarSettings s(true);
          s.setLockWait(wait);
          if (!s.open(TPath(file.path().c_str()))) return 10 + s.lastError();
          s.setData("S", "k2", "v2");
          return s.save(TPath(file.path().c_str())) ? 0 : 10 + s.lastError();
        });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_EQ(code, 0) << "10 + " << std::strerror(code - 10);
    EXPECT_GE(refused, 2);
    KvarSettings after(true);
    ASSERT_TRUE(after.open(TPath(file.path().c_str())));
    EXPECT_EQ(kvtest::listing(after, {"S"}), "S/k=v\nS/k2=v2\n");
  }
}

}  // namespace

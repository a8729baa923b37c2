// SPDX-License-Identifier: MIT
#include "kvarutil/KvarFileLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/locks.h"
#include "support/privilege.h"
#include "support/temp_dir.h"

namespace {

using kvtest::Child;
using kvtest::Pipe;

// In a child process: 0 when no other process holds a lock on `path` covering `offset`, 1 when one
// does, 2 when the file cannot be opened.
int probe(const std::string &path, off_t offset) {
  // F_TEST reports only locks held by other processes, so asking in the process that holds the
  // lock would find the file free. Closing a descriptor also drops the record locks its own
  // process has on that file, which in a child leaves the caller's lock alone.
  return kvtest::run_in_child([&] {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    // lockf counts from the current file position, so the seek selects the single byte to test.
    lseek(fd, offset, SEEK_SET);
    const int result = lockf(fd, F_TEST, 1) == 0 ? 0 : 1;
    close(fd);
    return result;
  });
}

// For a kvtest::HeldElsewhere: takes the whole-file lock of `path` in the child, whose descriptor
// keeps it as long as the child lives.
std::function<bool()> lockf_in_child(const std::string &path) {
  return [path] {
    const int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && lockf(fd, F_LOCK, 0) == 0;
  };
}

class KvarFileLockTest : public ::testing::Test {
 protected:
  kvtest::TempDir dir_{"kvfilelock"};
  std::string path_ = dir_.file("lock");
};

TEST_F(KvarFileLockTest, OpenCreatesAMissingFileForTheOwnerOnly) {
  KvarFileLock lock;
  ASSERT_TRUE(lock.Open(path_.c_str()));
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask removes the file type and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(KvarFileLockTest, OpenRefusesPathsItCannotOpen) {
  struct Case {
    const char *label;
    TStr path;
  } cases[] = {
      {"empty", TStr("")},
      {"null", TStr()},
      {"missing folder", TStr(dir_.file("missing/lock").c_str())},
      {"a folder", TStr(dir_.path().c_str())},
  };
  // After a failed Open there is nothing to give up: UnLock counts that as success, Close as
  // failure.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    KvarFileLock lock;
    EXPECT_FALSE(lock.Open(c.path));
    EXPECT_FALSE(lock.Lock());
    EXPECT_TRUE(lock.UnLock());
    EXPECT_FALSE(lock.Close());
  }
}

// What may be at a lock file's name in a folder others may write: never followed, never opened
// unless it is a plain file with one name, and nothing is made elsewhere. (Opening by name with
// O_CREAT after a check of the path let a link put in between make, or open for writing, a file
// anywhere, and a pipe or a device there was opened as it was.)
TEST_F(KvarFileLockTest, OpenRefusesWhatIsNoLockFile) {
  const std::string target = dir_.file("target");
  struct Case {
    const char *label;
    std::function<bool()> plant;
    int error;
  } cases[] = {
      {"a link to a missing file", [&] { return symlink(target.c_str(), path_.c_str()) == 0; },
       ELOOP},
      {"a link to a file",
       [&] {
         return kvtest::write_file(target, "x") && symlink(target.c_str(), path_.c_str()) == 0;
       },
       ELOOP},
      {"a pipe", [&] { return mkfifo(path_.c_str(), 0600) == 0; }, EINVAL},
      {"a folder", [&] { return mkdir(path_.c_str(), 0700) == 0; }, EISDIR},
      {"a second name of a file",
       [&] { return kvtest::write_file(target, "x") && link(target.c_str(), path_.c_str()) == 0; },
       EMLINK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.plant());
    struct stat before;
    const bool targetThere = stat(target.c_str(), &before) == 0;
    KvarFileLock lock;
    errno = 0;
    EXPECT_FALSE(lock.Open(path_.c_str()));
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(lock.Lock());
    struct stat after;
    EXPECT_EQ(stat(target.c_str(), &after) == 0, targetThere) << "made through the link";
    if (targetThere) {
      EXPECT_EQ(after.st_size, before.st_size);
    }
    kvtest::remove_tree(path_);
    kvtest::remove_tree(target);
  }
}

// Another user puts a link at the name of root's lock file in a folder every user may write: root
// neither follows it nor makes the file it leads to.
TEST_F(KvarFileLockTest, ALinkAnotherUserPutAtTheNameIsNotFollowed) {
  if (kvtest::second_user() == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string open = dir_.file("open");
  ASSERT_EQ(mkdir(open.c_str(), 01777), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  const std::string secret = dir_.file("root-only");  // in a folder only root may write
  const std::string name = open + "/lock";
  ASSERT_EQ(kvtest::run_as_unprivileged([&] { return symlink(secret.c_str(), name.c_str()); }), 0);
  KvarFileLock lock;
  EXPECT_FALSE(lock.Open(name.c_str()));
  EXPECT_EQ(access(secret.c_str(), F_OK), -1) << "root made the file the link leads to";
}

// A bounded lock gives up once its limit has passed while another process holds the lock, and
// takes the lock when it is free or given back within the limit.
TEST_F(KvarFileLockTest, TimedLockWaitsNoLongerThanItsLimit) {
  KvarFileLock lock;
  ASSERT_TRUE(lock.Open(path_.c_str()));
  EXPECT_TRUE(lock.TimedLock(0));  // free: one try is enough
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(probe(path_, 0), 1);
  ASSERT_TRUE(lock.UnLock());
  kvtest::HeldElsewhere holder(lockf_in_child(path_), [] { return true; });
  ASSERT_TRUE(holder.holding());
  for (const int64_t limit : {int64_t{0}, int64_t{1}, int64_t{100000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const long long start = kvtest::now_us();
    errno = 0;
    EXPECT_FALSE(lock.TimedLock(limit));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(kvtest::now_us() - start, limit);
    EXPECT_FALSE(lock.IsLocked());
  }
  Child waiter([&] {
    KvarFileLock mine;
    return mine.Open(path_.c_str()) && mine.TimedLock(60000000) && mine.IsLocked() ? 0 : 1;
  });
  kvtest::wait_until_asleep(waiter.pid());
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(waiter.wait(), 0);
}

// A limit that reaches past the end of the clock waits for the holder: the deadline does not
// overflow into one that has passed already.
TEST_F(KvarFileLockTest, TheLongestLimitWaitsForTheHolder) {
  ASSERT_TRUE(KvarFileLock().Open(path_.c_str()));
  kvtest::HeldElsewhere holder(lockf_in_child(path_), [] { return true; });
  ASSERT_TRUE(holder.holding());
  Child waiter([&] {
    KvarFileLock mine;
    return mine.Open(path_.c_str()) && mine.TimedLock(INT64_MAX) && mine.IsLocked() ? 0 : 1;
  });
  kvtest::wait_until_asleep(waiter.pid());
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(waiter.wait(), 0) << "gave up";
}

TEST_F(KvarFileLockTest, LockCoversTheWholeFileAndItsGrowth) {
  KvarFileLock lock;
  ASSERT_TRUE(lock.Open(path_.c_str()));
  EXPECT_EQ(probe(path_, 0), 0);
  ASSERT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(probe(path_, 0), 1);
  // Offset 1048576 lies far past the end of this file, which the test never writes to, so bytes
  // added later are covered too.
  EXPECT_EQ(probe(path_, 1 << 20), 1);
  EXPECT_TRUE(lock.UnLock());
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_EQ(probe(path_, 0), 0);
  EXPECT_TRUE(lock.UnLock());  // nothing held
}

TEST_F(KvarFileLockTest, LockWaitsForAnotherProcess) {
  // Lives in shared memory because a forked child would see only its own copy of an ordinary
  // variable.
  kvtest::Shared<std::atomic<int>> released;
  KvarFileLock lock;
  ASSERT_TRUE(lock.Open(path_.c_str()));
  ASSERT_TRUE(lock.Lock());
  Pipe ready;
  Child waiter([&] {
    volatile sig_atomic_t *signals = kvtest::interrupt_on_sigusr1();
    KvarFileLock mine;
    if (!mine.Open(path_.c_str())) return 1;
    // Sent before Lock, since the child can report nothing while it waits there.
    ready.send('w');
    if (!mine.Lock()) return 2;  // repeated after the signals
    if (released->load() != 1) return 3;
    // With no signal received, the wait was never interrupted and the test would prove nothing.
    return *signals > 0 ? 0 : 4;
  });
  ready.close_write();
  ASSERT_EQ(ready.receive(), 'w');
  kvtest::send_sigusr1_repeatedly(waiter.pid(), 3);
  *released = 1;
  // Must follow the store to released: the waiter may get the lock at once and would return 3 if
  // it still read 0.
  ASSERT_TRUE(lock.UnLock());
  EXPECT_EQ(waiter.wait(), 0);
}

TEST_F(KvarFileLockTest, CloseAndDestructorGiveUpTheLock) {
  {
    KvarFileLock lock;
    ASSERT_TRUE(lock.Open(path_.c_str()));
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Close());
    EXPECT_EQ(probe(path_, 0), 0);
    EXPECT_FALSE(lock.Close());
  }
  {
    KvarFileLock lock;
    ASSERT_TRUE(lock.Open(path_.c_str()));
    ASSERT_TRUE(lock.Lock());
  }
  // No Close was called in the second block, so only the destructor can have freed the lock.
  EXPECT_EQ(probe(path_, 0), 0);
}

TEST_F(KvarFileLockTest, OpeningAnotherFileLeavesNeitherLocked) {
  const std::string second = dir_.file("second");
  KvarFileLock lock;
  ASSERT_TRUE(lock.Open(path_.c_str()));
  ASSERT_TRUE(lock.Lock());
  // Open on an object that holds a lock gives that lock up and does not carry it over to the new
  // file.
  ASSERT_TRUE(lock.Open(second.c_str()));
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_EQ(probe(path_, 0), 0);
  EXPECT_EQ(probe(second, 0), 0);
}

}  // namespace

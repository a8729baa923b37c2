// SPDX-License-Identifier: MIT
#include "kvarutil/KvarFileLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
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

// SPDX-License-Identifier: MIT
#include "kvarutil/tlock.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_reports.h"
#include "support/child.h"
#include "support/locks.h"

namespace {

using kvtest::sem_value;
using kvtest::SemName;

// Checks TLock through the semaphore behind its name: sem_value reads 1 while the lock is free, 0
// while it is held and -1 when the name does not exist. Tests create a lock, acquire, release or
// destroy it, and compare that value; where a second contender is needed, a child process opens
// the same name without creating it.
class TLockTest : public ::testing::Test {
 protected:
  kvtest::AssertCapture reports_;  // the assertion reports while a test runs
  SemName name_;
};

TEST_F(TLockTest, FlagsChooseCreationAndHolding) {
  struct Case {
    bool create, acquire;
    bool valid;
    int value;  // of the semaphore while the object lives; -1: none exists
  } cases[] = {
      {false, false, false, -1},  // open-only on a missing name
      {false, true, false, -1},
      {true, false, true, 1},
      {true, true, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("create ") + (c.create ? "yes" : "no") + ", acquire " +
                 (c.acquire ? "yes" : "no"));
    // Declared before the lock, so it outlives it. Each row has its own name object, since the
    // open-only rows expect a name that does not exist yet.
    SemName name;
    TLock lock(name.c_str(), c.create, c.acquire);
    EXPECT_EQ(lock.isValid(), c.valid);
    EXPECT_EQ(sem_value(name.str()), c.value);
  }
}

TEST_F(TLockTest, ForwardsAcquisitionsAndReleases) {
  TLock lock(name_.c_str(), true, false);
  ASSERT_TRUE(lock.isValid());
  EXPECT_TRUE(lock.acquireIfAvailable());
  EXPECT_TRUE(lock.acquire(0));  // a nested hold
  // Exit code 1 means that the child found the lock free, 2 that its timed attempt got it; 0 means
  // both were refused.
  EXPECT_EQ(kvtest::run_in_child([&] {
              TLock other(name_.c_str(), false, false);
              if (other.acquireIfAvailable()) return 1;
              return other.acquire(300) ? 2 : 0;
            }),
            0);
  // Two holds are open, so the first release leaves the value at 0 and the second raises it to 1.
  lock.release();
  EXPECT_EQ(sem_value(name_.str()), 0);
  lock.release();
  EXPECT_EQ(sem_value(name_.str()), 1);
  // Must be reported and must not raise the value to 2, which would admit two holders at once.
  lock.release();  // extra
  EXPECT_EQ(reports_.conditions(), std::vector<std::string>{"pl->acquired > 0"});
  EXPECT_EQ(sem_value(name_.str()), 1);
}

TEST_F(TLockTest, DestructorGivesBackEveryHoldOnce) {
  {
    TLock lock(name_.c_str(), true, true);
    // With the constructor's own acquisition this makes three holds; the destructor must bring the
    // value back to 1, not to 3.
    ASSERT_TRUE(lock.acquire(0));
    ASSERT_TRUE(lock.acquire(0));
  }
  EXPECT_EQ(sem_value(name_.str()), 1);
  EXPECT_EQ(kvtest::run_in_child([&] {
              TLock other(name_.c_str(), false, false);
              return other.acquireIfAvailable() ? 0 : 1;
            }),
            0);
}

TEST_F(TLockTest, DestroyRemovesTheName) {
  TLock lock(name_.c_str(), true, false);
  lock.destroy();
  EXPECT_EQ(sem_value(name_.str()), -1);
  EXPECT_FALSE(TLock(name_.c_str(), false, false).isValid());
  EXPECT_TRUE(lock.acquireIfAvailable());  // the open handle keeps working
  lock.release();
}

TEST_F(TLockTest, NameIsTheAsciiCopy) {
  SemName accented("/kvtest-\xc3\xa9");
  TLock lock(accented.c_str(), true, false);
  ASSERT_TRUE(lock.isValid());
  std::string want = accented.str();
  // One accented letter is two bytes in UTF-8, and each byte becomes its own question mark.
  want.replace(want.find("\xc3\xa9"), 2, "??");
  EXPECT_TRUE(lock.name() == want.c_str());
}

TEST_F(TLockTest, RefusedNameGivesAnInvalidLockThatDoesNoHarm) {
  TLock lock(TStr(""), true, true);
  EXPECT_FALSE(lock.isValid());
  EXPECT_FALSE(lock.acquire(200));
  EXPECT_FALSE(lock.acquireIfAvailable());
  lock.destroy();
}

}  // namespace

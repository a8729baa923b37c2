// Helpers for tests of cross-process locks: semaphore names cleaned up even when a test fails, the
// value of a semaphore, and a lock held by another process until the test lets it go.
#ifndef KVTEST_LOCKS_H
#define KVTEST_LOCKS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "support/child.h"

namespace kvtest {

// A unique semaphore name ("/kvtest-<pid>-<n>", or unique_name(stem)), unlinked by the destructor.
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

// Unlinks the semaphore of exactly this name when the object dies.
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

}  // namespace kvtest

#endif

// Helpers for tests of cross-process locks: semaphore names cleaned up even when a test fails,
// children that never outlive their test, and pipes to sequence them.
#ifndef KVTEST_LOCKS_H
#define KVTEST_LOCKS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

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

// A forked child running `body`; a child still running when the object dies is killed and reaped,
// so a failing test leaves no process behind.
class Child {
 public:
  explicit Child(const std::function<int()> &body);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  pid_t pid() const { return pid_; }
  // The exit code as wait_exit() gives it; later calls repeat it.
  int wait();
 private:
  pid_t pid_;
  int code_ = -1;
  bool reaped_ = false;
};

// A one-way pipe of single bytes. Each side closes the end it does not use, so that a reader sees
// end of file when every writer has gone.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void send(char byte = 'x');
  // The next byte, or -1 at end of file.
  int receive();
  void close_read();
  void close_write();
 private:
  int fds_[2];
};

// Microseconds on the monotonic clock.
long long now_us();

// Installs a SIGUSR1 handler without SA_RESTART, so that the signal interrupts a blocking call with
// EINTR, and returns a counter of the signals received (shared with the handler).
volatile sig_atomic_t *interrupt_on_sigusr1();

// Sends SIGUSR1 to `pid` `times` times, waiting 10 ms before each signal and once more after the
// last, so that a child blocked in a wait is interrupted repeatedly before the test goes on.
void send_sigusr1_repeatedly(pid_t pid, int times);

}  // namespace kvtest

#endif

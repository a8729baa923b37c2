// SPDX-License-Identifier: MIT
// The tests' one forking toolkit: real child processes that never outlive their test, pipes to
// sequence them, start gates to release them together, signals to interrupt them, and the
// monotonic clock to time them.
#ifndef KVTEST_CHILD_H
#define KVTEST_CHILD_H

#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <functional>
#include <new>
#include <string>

namespace kvtest {

// How long one test may run, as the suite's CTest time-out says: the limit of every wait for a
// child in the tests, so that a child that hangs fails its test rather than a timed check.
constexpr int kTestTimeoutMs = 300 * 1000;

// Forks; the child runs `body` and leaves with _exit(its result), running no exit handlers of the
// parent's test framework. Returns the child's pid (-1 when fork fails).
pid_t spawn(const std::function<int()> &body);

// Waits for `pid` and returns its exit code, or 128 + signal number when a signal ended it, or -1.
int wait_exit(pid_t pid);

// Forks, runs `body` in the child and waits: the child's exit code as wait_exit() gives it.
int run_in_child(const std::function<int()> &body);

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
  void send(char byte = 'x');  // to a reader that has gone: nothing happens
  // The next byte, or -1 at end of file or when none came within `timeout_ms` (-1: no limit).
  int receive(int timeout_ms = -1);
  void close_read();
  void close_write();

 private:
  int fds_[2];
};

// A pipe that holds children until release() writes one byte per waiting child.
class Gate {
 public:
  void wait() { pipe_.receive(); }  // in a child: blocks until released
  void release(int count);          // in the parent: lets `count` waiters go
 private:
  Pipe pipe_;
};

// One T in memory that survives fork, shared by the parent and its children, for children to
// report what they saw. Constructed in place; not copyable.
template <typename T>
class Shared {
 public:
  Shared()
      : p_(static_cast<T *>(
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    new (p_) T();
  }
  ~Shared() {
    p_->~T();
    munmap(p_, sizeof(T));
  }
  Shared(const Shared &) = delete;
  Shared &operator=(const Shared &) = delete;
  T &operator*() const { return *p_; }
  T *operator->() const { return p_; }

 private:
  T *p_;
};

// A unique name per call and process: "/kvtest-<pid>-<n>" (suitable for named semaphores) or, with
// a stem, "<stem>-<pid>-<n>".
std::string unique_name(const std::string &stem = "/kvtest");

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

// Real child processes for multi-process tests, and start gates to release them together.
#ifndef KVTEST_CHILD_H
#define KVTEST_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kvtest {

// Forks; the child runs `body` and leaves with _exit(its result), running no exit handlers of the
// parent's test framework. Returns the child's pid (-1 when fork fails).
pid_t spawn(const std::function<int()> &body);

// Waits for `pid` and returns its exit code, or 128 + signal number when a signal ended it, or -1.
int wait_exit(pid_t pid);

// Forks, runs `body` in the child and waits: the child's exit code as wait_exit() gives it.
int run_in_child(const std::function<int()> &body);

// A pipe that holds children until release() writes one byte per waiting child.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  void wait();               // in a child: blocks until released
  void release(int count);   // in the parent: lets `count` waiters go
 private:
  int fds_[2];
};

// A unique name per call and process: "/kvtest-<pid>-<n>" (suitable for named semaphores) or, with
// a stem, "<stem>-<pid>-<n>".
std::string unique_name(const std::string &stem = "/kvtest");

}  // namespace kvtest

#endif

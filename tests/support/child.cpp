// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace kvtest {

pid_t spawn(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      code = body();
    } catch (...) {
      // Stops an exception from unwinding into the child's copy of the test framework.
      code = 99;
    }
    _exit(code);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_in_child(const std::function<int()> &body) { return wait_exit(spawn(body)); }

Child::Child(const std::function<int()> &body) : pid_(spawn(body)) {}

Child::~Child() {
  // After a failed fork pid_ is -1, and kill() with -1 would signal every process it may reach. A
  // reaped pid may already belong to another process.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

int Child::wait() {
  // A second waitpid() for the same child would fail, so the first result is kept.
  if (!reaped_) {
    code_ = wait_exit(pid_);
    reaped_ = true;
  }
  return code_;
}

Pipe::Pipe() {
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::send(char byte) {
  // A reader that has gone (a child killed by its test) is no error of the sender's.
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  // With the signal ignored, a write without a reader fails with EPIPE and ends the loop.
  while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

int Pipe::receive(int timeout_ms) {
  if (timeout_ms >= 0) {
    struct pollfd ready = {fds_[0], POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // End of file also makes poll() return 1; the read below then yields 0 and so -1.
    if (n != 1) return -1;
  }
  // Unsigned, so that byte 0xFF is returned as 255 and not confused with -1.
  unsigned char byte;
  ssize_t n;
  while ((n = read(fds_[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? byte : -1;
}

void Pipe::close_read() {
  if (fds_[0] >= 0) close(fds_[0]);
  // Marks the end as closed, so the destructor cannot close a descriptor number that has since
  // been reused.
  fds_[0] = -1;
}

void Pipe::close_write() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

void Gate::release(int count) {
  // Each waiter consumes one byte.
  for (int i = 0; i < count; ++i) pipe_.send();
}

std::string unique_name(const std::string &stem) {
  static std::atomic<int> counter{0};
  // Forked children inherit the counter's value, so the pid keeps their names apart.
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

long long now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// A type that a signal handler may write to.
volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }
}  // namespace

volatile sig_atomic_t *interrupt_on_sigusr1() {
  struct sigaction action = {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
  return &g_signals;
}

void send_sigusr1_repeatedly(pid_t pid, int times) {
  for (int i = 0; i < times; ++i) {
    usleep(10000);
    kill(pid, SIGUSR1);
  }
  usleep(10000);
}

}  // namespace kvtest

#include "support/locks.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/child.h"

namespace kvtest {

SemName::SemName() : name_(unique_name()) {}

SemName::SemName(const std::string &stem) : name_(unique_name(stem)) {}

SemName::~SemName() { sem_unlink(name_.c_str()); }

SemUnlink::~SemUnlink() { sem_unlink(name_.c_str()); }

int sem_value(const std::string &name) {
  sem_t *sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  if (sem_getvalue(sem, &value) != 0) value = -1;
  sem_close(sem);
  return value;
}

Child::Child(const std::function<int()> &body) : pid_(spawn(body)) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

int Child::wait() {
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
  while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

int Pipe::receive() {
  unsigned char byte;
  ssize_t n;
  while ((n = read(fds_[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? byte : -1;
}

void Pipe::close_read() {
  if (fds_[0] >= 0) close(fds_[0]);
  fds_[0] = -1;
}

void Pipe::close_write() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

long long now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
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

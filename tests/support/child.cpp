#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kvtest {

pid_t spawn(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      code = body();
    } catch (...) {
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
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_in_child(const std::function<int()> &body) { return wait_exit(spawn(body)); }

Gate::Gate() {
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

Gate::~Gate() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

void Gate::wait() {
  char byte;
  while (read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void Gate::release(int count) {
  for (int i = 0; i < count; ++i) {
    while (write(fds_[1], "x", 1) < 0 && errno == EINTR) {
    }
  }
}

std::string unique_name(const std::string &stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace kvtest

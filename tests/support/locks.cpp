// SPDX-License-Identifier: MIT
#include "support/locks.h"

#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_lock.h"
#include "support/temp_dir.h"

namespace kvtest {

// A process id comes round again: an earlier process of this id that was killed may have left a
// lock of this name behind.
SemName::SemName() : name_(unique_name()) { lock_remove(name_.c_str()); }

SemName::SemName(const std::string &stem) : name_(unique_name(stem)) { lock_remove(name_.c_str()); }

SemName::~SemName() { lock_remove(name_.c_str()); }

SemUnlink::~SemUnlink() { lock_remove(name_.c_str()); }

int sem_value(const std::string &name) {
  sem_t *sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  if (sem_getvalue(sem, &value) != 0) value = -1;
  sem_close(sem);
  return value;
}

HeldElsewhere::HeldElsewhere(const std::function<bool()> &take, const std::function<bool()> &give)
    : child_([&] {
        if (!take()) return 1;
        up_.send('h');
        down_.receive();
        return give() ? 0 : 2;
      }) {
  up_.close_write();
  down_.close_read();
  holding_ = up_.receive() == 'h';
}

namespace {

// What the child took: a lock record or a mutex, kept until the child gives it back.
struct Taken {
  void *record = nullptr;
  std::unique_ptr<KvarMutex> mutex;
};

using Steps = std::pair<std::function<bool()>, std::function<bool()>>;

// The take and the give of `via`, sharing what the child took.
Steps steps(Via via, const std::string &name) {
  auto taken = std::make_shared<Taken>();
  if (via == Via::kLockRecord) {
    return {[=] {
              taken->record = lock_init(name.c_str(), 0, 1);
              return lock_errno(taken->record) == 0;
            },
            [=] {
              lock_release(taken->record);
              lock_uninit(taken->record);
              return true;
            }};
  }
  return {[=] {
            taken->mutex.reset(new KvarMutex);
            return taken->mutex->Open(name.c_str()) && taken->mutex->Lock(-1);
          },
          [=] { return taken->mutex->UnLock(); }};
}

}  // namespace

HeldElsewhere::HeldElsewhere(Via via, const std::string &name) : HeldElsewhere(steps(via, name)) {}

HeldElsewhere::HeldElsewhere(const Steps &steps) : HeldElsewhere(steps.first, steps.second) {}

int HeldElsewhere::release() {
  down_.send();
  return child_.wait();
}

}  // namespace kvtest

namespace kvtest {

namespace {

// The state letter of process `pid` in /proc ('R', 'S', 'T', ...), or 0 when it cannot be read.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::string::size_type end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? 0 : line[end + 2];
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

void wait_until_asleep(pid_t pid) {
  while (process_state(pid) != 'S' && process_alive(pid)) usleep(100);
}

void stop(pid_t pid) {
  kill(pid, SIGSTOP);
  while (process_state(pid) != 'T') usleep(100);
}

int wait_stopped_past_its_limit(HeldElsewhere &holder, const std::function<bool()> &wait,
                                long long limit_us) {
  Pipe ready;
  Child waiter([&] {
    ready.send('w');
    return wait() ? 1 : 0;
  });
  ready.close_write();
  if (ready.receive() != 'w') return waiter.wait();
  // Sending its byte never blocks the child: the first sleep after it is the wait's.
  wait_until_asleep(waiter.pid());
  kill(waiter.pid(), SIGSTOP);
  const int given = holder.release();
  usleep(static_cast<useconds_t>(2 * limit_us));
  kill(waiter.pid(), SIGCONT);
  const int code = waiter.wait();
  return given != 0 ? 2 : code;
}

bool make_bare_semaphore(const std::string &name, mode_t mode, unsigned value) {
  sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, mode, value);
  return sem != SEM_FAILED && sem_close(sem) == 0;
}

std::string semaphore_file(const std::string &name) {
  return "/dev/shm/sem." + name.substr(name.find_first_not_of('/'));
}

std::string table_file(const std::string &name) {
  return "/dev/shm/" + name.substr(name.find_first_not_of('/')) + ".lck";
}

bool plant(const std::string &name, Planted what) {
  const std::string file = semaphore_file(name);
  switch (what) {
    case Planted::kEmptyFile: return write_file(file, "");
    case Planted::kOneByte: return write_file(file, "x");
    case Planted::kPage: return write_file(file, std::string(4096, '\0'));
    case Planted::kPipe: return mkfifo(file.c_str(), 0600) == 0;
    case Planted::kFolder: return mkdir(file.c_str(), 0700) == 0;
    case Planted::kLink: {
      const std::string target = name + "-target";
      if (!make_bare_semaphore(target, 0600, 1)) return false;
      const bool linked = symlink(semaphore_file(target).c_str(), file.c_str()) == 0;
      sem_unlink(target.c_str());  // a dangling link is no semaphore either
      return linked;
    }
  }
  return false;
}

int in_private_shm(const std::function<int()> &body, const std::string &options) {
  return run_in_child([&] {
    const std::string data = "mode=1777" + (options.empty() ? "" : "," + options);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
      return kNoPrivateShm;
    return body();
  });
}

void Witness::enter() {
  const std::string pid = std::to_string(getpid());
  for (;;) {
    const int fd = open(marker_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      const bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      close(fd);
      if (!written) ++counts_->overlaps;  // cannot happen on a healthy disk; never hides a fault
      return;
    }
    if (errno != EEXIST) {
      ++counts_->overlaps;
      return;
    }
    std::ifstream in(marker_);
    pid_t other = 0;
    in >> other;
    // An empty marker is one a live holder is writing: only victims die, and only after writing.
    // A killed holder's lock is free before /proc shows it dead, and its ending may take a while
    // on a loaded machine: it is waited for (the test's time-out bounds a process that never dies).
    if (other != 0 && wasKilled(other)) {
      while (process_alive(other)) usleep(1000);
    }
    if (other == 0 || process_alive(other)) {
      ++counts_->overlaps;
      return;
    }
    ++counts_->recoveries;
    unlink(marker_.c_str());
  }
}

void Witness::leave() { unlink(marker_.c_str()); }

void Witness::killed(pid_t pid) {
  const int slot = counts_->killedCount++;
  if (slot < kKilled) counts_->killed[slot] = pid;
}

bool Witness::wasKilled(pid_t pid) const {
  const int count = std::min<int>(counts_->killedCount, kKilled);
  for (int i = 0; i < count; ++i) {
    if (counts_->killed[i] == pid) return true;
  }
  return false;
}

namespace {

// Takes and gives back the lock `name` through `via` in a child process; opened once.
class Taker {
 public:
  Taker(Via via, const std::string &name) : via_(via) {
    if (via_ == Via::kLockRecord) {
      record_ = lock_init(name.c_str(), 0, 0);
    } else {
      mutex_.reset(new KvarMutex);
      mutex_->Open(name.c_str());
    }
  }
  ~Taker() { lock_uninit(record_); }
  Taker(const Taker &) = delete;
  Taker &operator=(const Taker &) = delete;
  bool take() {
    return via_ == Via::kLockRecord ? lock_acquire(record_, 0) == 0 : mutex_->Lock(-1);
  }
  void give() {
    if (via_ == Via::kLockRecord) {
      lock_release(record_);
    } else {
      mutex_->UnLock();
    }
  }

 private:
  Via via_;
  void *record_ = nullptr;
  std::unique_ptr<KvarMutex> mutex_;
};

}  // namespace

KillReport contend_with_kills(Via via, const std::string &name, Witness &witness, int rounds,
                              bool otherProgram) {
  struct Control {
    std::atomic<int> stop{0};
  };
  Shared<Control> control;
  // The lock exists before anyone waits for it, so that the bare semaphore of the other program
  // opens the same one.
  { Taker creator(via, name); }
  std::vector<pid_t> contenders;
  for (int i = 0; i < 4; ++i) {
    contenders.push_back(spawn([&, i] {
      Taker taker(via, name);
      std::minstd_rand random(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(i));
      while (control->stop == 0) {
        if (!taker.take()) return 1;
        witness.enter();
        usleep(static_cast<useconds_t>(random() % 200));
        witness.leave();
        taker.give();
        usleep(static_cast<useconds_t>(random() % 100));
      }
      return 0;
    }));
  }
  if (otherProgram) {
    contenders.push_back(spawn([&] {
      sem_t *sem = sem_open(name.c_str(), 0);
      if (sem == SEM_FAILED) return 1;
      while (control->stop == 0) {
        while (sem_wait(sem) != 0) {
        }
        witness.enter();
        usleep(2000);
        witness.leave();
        sem_post(sem);
        usleep(1000);
      }
      sem_close(sem);
      return 0;
    }));
  }
  KillReport report;
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (int round = 0; round < rounds; ++round) {
    Pipe holding;
    const pid_t victim = spawn([&] {
      Taker taker(via, name);
      if (!taker.take()) return 1;
      witness.enter();
      holding.send('h');
      for (;;) pause();  // holds until killed
    });
    holding.close_write();
    if (holding.receive() != 'h') {
      ++report.unfinished;
      wait_exit(victim);
      break;
    }
    usleep(static_cast<useconds_t>(random() % 1000));
    witness.killed(victim);
    kill(victim, SIGKILL);
    wait_exit(victim);
    ++report.kills;
  }
  // One more holder after the last kill finds the last victim's marker, whatever the contenders
  // are doing when they stop.
  const pid_t last = spawn([&] {
    Taker taker(via, name);
    if (!taker.take()) return 1;
    witness.enter();
    witness.leave();
    taker.give();
    return 0;
  });
  if (wait_exit(last) != 0) ++report.unfinished;
  control->stop = 1;
  for (pid_t contender : contenders) {
    if (wait_exit(contender) != 0) ++report.unfinished;
  }
  report.overlaps = witness.overlaps();
  report.recoveries = witness.recoveries();
  return report;
}

}  // namespace kvtest

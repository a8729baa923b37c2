#include "support/locks.h"

#include <fcntl.h>
#include <semaphore.h>

#include <memory>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_lock.h"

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

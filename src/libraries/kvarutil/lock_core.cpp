#include "kvarutil/lock_core_internal.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvarutil_lock {

namespace {

int64_t monotonic_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

bool wait_without_limit(sem_t *sem) {
  while (sem_wait(sem) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

__attribute__((noinline)) bool poll(sem_t *sem, int64_t limit, LastSleep last) {
  const int64_t start = monotonic_us();
  for (;;) {
    if (sem_trywait(sem) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    const int64_t left = limit - (monotonic_us() - start);
    const int64_t step = last == LastSleep::kCutToTheLimit ? std::min(kPollStep, std::max<int64_t>(left, 1)) : kPollStep;
    usleep(static_cast<useconds_t>(step));
    if (monotonic_us() - start >= limit) return false;
  }
}

}  // namespace kvarutil_lock

// Taking a POSIX named semaphore used as a lock, shared by the named locks (c_lock) and the
// mutexes (KvarMutex). Not installed.
#ifndef KVARUTIL_LOCK_CORE_INTERNAL_H
#define KVARUTIL_LOCK_CORE_INTERNAL_H

#include <semaphore.h>

#include <cstdint>

namespace kvarutil_lock {

// Polling step of timed waits, in microseconds.
constexpr int64_t kPollStep = 100;

// How the last sleep of a timed wait is measured.
enum class LastSleep {
  kFullStep,      // every sleep is a whole step: a limit up to one step allows one try and one sleep
  kCutToTheLimit  // the last sleep is cut to what is left of the limit
};

// Takes `sem`, trying again after signals; false when the wait failed for another reason.
bool wait_without_limit(sem_t *sem);

// Tries to take `sem` every kPollStep microseconds until `limit` microseconds have passed on the
// monotonic clock since the call (the sleeps may oversleep; the time that passed is what counts).
// No try follows the sleep that reaches the limit. True when the semaphore was taken; false on
// time-out or when a try failed other than for a taken semaphore or a signal.
bool poll(sem_t *sem, int64_t limit, LastSleep last);

}  // namespace kvarutil_lock

#endif

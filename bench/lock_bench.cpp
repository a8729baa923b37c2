// Uncontended cost of the semaphore-based locks beside raw sem_wait + sem_post on the same
// semaphore. Each lock figure also times the raw pair for the same number of iterations, right
// after its own loop, and reports the ratio as "vs_raw" (1.0 means no overhead).
// After the run each figure's median vs_raw over the repetitions is printed.
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_lock.h"

#include "bench_ratio.h"

namespace {

// A semaphore name of this process, unlinked when the object goes.
class BenchName {
 public:
  explicit BenchName(const char *what) : name_("/kvbench-" + std::string(what) + "-" + std::to_string(getpid())) {}
  ~BenchName() { sem_unlink(name_.c_str()); }
  const char *c_str() const { return name_.c_str(); }
 private:
  std::string name_;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for `count` raw wait + post pairs on the semaphore `name`.
double raw_seconds(const char *name, int64_t count) {
  sem_t *sem = sem_open(name, 0);
  if (sem == SEM_FAILED) return 0;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    sem_wait(sem);
    sem_post(sem);
  }
  const double seconds = seconds_since(start);
  sem_close(sem);
  return seconds;
}

void report_ratio(benchmark::State &state, const char *name, double seconds) {
  const double raw = raw_seconds(name, state.iterations());
  if (raw > 0) state.counters["vs_raw"] = kvbench::ratio(seconds, raw);
}

void BM_RawSemWaitPost(benchmark::State &state) {
  BenchName name("raw");
  sem_t *sem = sem_open(name.c_str(), O_CREAT, 0640, 1);
  if (sem == SEM_FAILED) {
    state.SkipWithError("sem_open failed");
    return;
  }
  for (auto _ : state) {
    sem_wait(sem);
    sem_post(sem);
  }
  sem_close(sem);
}
BENCHMARK(BM_RawSemWaitPost);

void BM_LockAcquireRelease(benchmark::State &state) {
  BenchName name("lock");
  void *lock = lock_init(name.c_str(), 0, 0);
  if (lock_errno(lock) != 0) {
    state.SkipWithError("lock_init failed");
    lock_uninit(lock);
    return;
  }
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    lock_acquire(lock, 0);
    lock_release(lock);
  }
  const double seconds = seconds_since(start);
  report_ratio(state, name.c_str(), seconds);
  lock_uninit(lock);
}
BENCHMARK(BM_LockAcquireRelease);

void BM_KvarMutexLockUnLock(benchmark::State &state) {
  BenchName name("mutex");
  KvarMutex mutex;
  if (!mutex.Open(name.c_str())) {
    state.SkipWithError("KvarMutex::Open failed");
    return;
  }
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    mutex.Lock(-1);
    mutex.UnLock();
  }
  const double seconds = seconds_since(start);
  report_ratio(state, name.c_str(), seconds);
}
BENCHMARK(BM_KvarMutexLockUnLock);

void print_ratios(const kvbench::RatioReporter &reporter) { reporter.print_counter("vs_raw"); }

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_ratios); }

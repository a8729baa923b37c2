// SPDX-License-Identifier: MIT
// Cost of the semaphore-based locks beside the raw semaphore calls on the same semaphore, and how
// soon a waiter takes over the hold of a holder that was killed.
//
// Each lock figure also times the raw calls for the same number of iterations, right after its own
// loop, and reports the ratio as "vs_raw" (1.0 means no overhead): one uncontended take and give
// back beside sem_wait + sem_post, and one opening and closing of an existing lock beside
// sem_open + sem_close. The take-over figure is the time from SIGKILL to a waiter of this library
// holding the lock, the median and the maximum in milliseconds.
// After the run each figure's median vs_raw over the repetitions is printed.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/c_lock.h"

#include "bench_ratio.h"

namespace {

// A semaphore name of this process, unlinked when the object goes.
class BenchName {
 public:
  explicit BenchName(const char *what)
      : name_("/kvbench-" + std::string(what) + "-" + std::to_string(getpid())) {}
  ~BenchName() { lock_remove(name_.c_str()); }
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

// Seconds for `count` raw sem_open + sem_close pairs of the existing semaphore `name`.
double raw_open_seconds(const char *name, int64_t count) {
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    sem_t *sem = sem_open(name, 0);
    if (sem == SEM_FAILED) return 0;
    sem_close(sem);
  }
  return seconds_since(start);
}

void report_ratio(benchmark::State &state, double seconds, double raw) {
  if (raw > 0) state.counters["vs_raw"] = kvbench::ratio(seconds, raw);
}

void report_ratio(benchmark::State &state, const char *name, double seconds) {
  report_ratio(state, seconds, raw_seconds(name, state.iterations()));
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

void BM_LockInitUninit(benchmark::State &state) {
  BenchName name("lockopen");
  lock_uninit(lock_init(name.c_str(), 0, 0));
  const Clock::time_point start = Clock::now();
  for (auto _ : state) lock_uninit(lock_init(name.c_str(), 1, 0));
  const double seconds = seconds_since(start);
  report_ratio(state, seconds, raw_open_seconds(name.c_str(), state.iterations()));
}
BENCHMARK(BM_LockInitUninit);

void BM_KvarMutexOpenClose(benchmark::State &state) {
  BenchName name("mutexopen");
  KvarMutex mutex;
  if (!mutex.Open(name.c_str())) {
    state.SkipWithError("KvarMutex::Open failed");
    return;
  }
  mutex.Close();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    mutex.Open(name.c_str());
    mutex.Close();
  }
  const double seconds = seconds_since(start);
  report_ratio(state, seconds, raw_open_seconds(name.c_str(), state.iterations()));
}
BENCHMARK(BM_KvarMutexOpenClose);

// Each iteration: a child takes the mutex and holds it; this process waits for it (the waiter was
// waiting well before the death); a second thread kills the child. The iteration's time is from the
// kill to this process holding the mutex.
void BM_TakeOverAfterKill(benchmark::State &state) {
  BenchName name("takeover");
  std::vector<double> latencies;
  for (auto _ : state) {
    int ready[2];
    if (pipe(ready) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t holder = fork();
    if (holder == 0) {
      KvarMutex mine;
      if (mine.Open(name.c_str()) && mine.Lock(-1)) {
        char byte = 'h';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
      }
      _exit(1);
    }
    char byte = 0;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    if (!held) {
      state.SkipWithError("the holder did not take the mutex");
      waitpid(holder, nullptr, 0);
      return;
    }
    Clock::time_point killed;
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      killed = Clock::now();
      kill(holder, SIGKILL);
    });
    KvarMutex mutex;
    mutex.Open(name.c_str());
    mutex.Lock(-1);
    const Clock::time_point taken = Clock::now();
    killer.join();
    mutex.UnLock();
    waitpid(holder, nullptr, 0);
    const double seconds = std::chrono::duration<double>(taken - killed).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
  }
}
BENCHMARK(BM_TakeOverAfterKill)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void print_ratios(const kvbench::RatioReporter &reporter) {
  reporter.print_counter("vs_raw");
  reporter.print_counter("median_ms");
  reporter.print_counter("max_ms");
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_ratios); }

// SPDX-License-Identifier: MIT
// Cost of the semaphore-based locks beside the raw semaphore calls on the same semaphore, how soon a
// waiter gets a lock given back or takes over the hold of a holder that was killed, and how opening
// a record grows with the records of its name already open.
//
// Each lock figure also times the raw calls for the same number of iterations, right after its own
// loop, and reports the ratio as "vs_raw" (1.0 means no overhead): one uncontended take and give
// back beside sem_wait + sem_post, and one opening and closing of an existing lock beside
// sem_open + sem_close. The hand-over figure: two processes pass the lock back and forth, each
// giving it back only once the other sleeps waiting for it; the time from the give-back to the
// waiter holding the lock, beside the same with sem_post and sem_wait. The contention figure: eight
// processes on two processors take the lock, hold it a little, give it back and work a little;
// the time for all of them, beside the same on the raw semaphore. The take-over figure is the time
// from SIGKILL to a waiter of this library holding the lock, the median and the maximum in
// milliseconds. The opening figure: opening k records of one name, for three k a decade apart.
// After the run each figure's median vs_raw over the repetitions is printed, and the growth.
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// Times the uncontended take and give-back of `lock`, the record of `name`, beside the raw calls,
// and closes it.
void take_and_give(benchmark::State &state, const BenchName &name, void *lock) {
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

void BM_LockAcquireRelease(benchmark::State &state) {
  BenchName name("lock");
  take_and_give(state, name, lock_init(name.c_str(), 0, 0));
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

// ---- Between processes ----

// How a process takes and gives back the lock of a benchmark: a record of this library, or the raw
// semaphore as a program without it takes it.
struct Taker {
  Taker(const char *name, bool raw) {
    if (raw) {
      sem_t *sem = sem_open(name, 0);
      take = [sem] {
        while (sem_wait(sem) != 0) {
        }
      };
      give = [sem] { sem_post(sem); };
      close = [sem] { sem_close(sem); };
    } else {
      void *lock = lock_init(name, 1, 0);
      take = [lock] { lock_acquire(lock, 0); };
      give = [lock] { lock_release(lock); };
      close = [lock] { lock_uninit(lock); };
    }
  }
  std::function<void()> take, give, close;
};

// Memory shared with the children of a benchmark, made before the fork.
template <typename T>
T *shared() {
  void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) T();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// True while process `pid` sleeps (state S in /proc): a waiter for the lock asleep in the kernel.
bool asleep(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::string::size_type end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Lets the other processes of this processor run while a process spins for them.
void spin_pause(int &spins) {
  if (++spins % 64 == 0) sched_yield();
}

struct HandOver {
  std::atomic<int> waiting[2];
  std::atomic<pid_t> pid[2];
  std::atomic<int> owner;        // the side that holds the lock
  std::atomic<int64_t> givenAt;  // when the last give-back began, in ns
  std::atomic<int64_t> waited;   // the sum of the times from a give-back to the waiter holding
  std::atomic<int64_t> passes;
};

// One side of a hand-over, strict: the parent's side holds the lock first; a side that holds it
// gives it back once the other sleeps waiting for it, then waits until the other holds it before
// it waits for it again, so that it never takes back what it gave. `passes` hand-overs in all.
void hand_over_side(HandOver *h, int me, const char *name, bool raw, int64_t passes) {
  Taker taker(name, raw);
  const int other = 1 - me;
  h->pid[me] = getpid();
  if (me == 0) {
    taker.take();
  } else {
    h->waiting[me] = 1;
    taker.take();
    h->waiting[me] = 0;
    h->waited += now_ns() - h->givenAt.load();
  }
  for (;;) {
    h->owner = me;
    if (h->passes.fetch_add(1) >= passes) break;
    int spins = 0;
    while (h->waiting[other].load() == 0 || h->pid[other].load() == 0 || !asleep(h->pid[other]))
      spin_pause(spins);
    h->givenAt = now_ns();
    taker.give();
    while (h->owner.load() != other) spin_pause(spins);
    h->waiting[me] = 1;
    taker.take();
    h->waiting[me] = 0;
    h->waited += now_ns() - h->givenAt.load();
  }
  taker.give();
  taker.close();
}

// Nanoseconds from a give-back to the waiter holding the lock, averaged over `passes` hand-overs.
double hand_over_ns(const char *name, bool raw, int64_t passes) {
  HandOver *h = shared<HandOver>();
  if (h == nullptr) return 0;
  const pid_t child = fork();
  if (child == 0) {
    hand_over_side(h, 1, name, raw, passes);
    _exit(0);
  }
  hand_over_side(h, 0, name, raw, passes);
  // The last pass leaves one side waiting: it gets the lock once this side has given it back.
  waitpid(child, nullptr, 0);
  const double ns = static_cast<double>(h->waited.load()) / static_cast<double>(passes);
  munmap(h, sizeof(HandOver));
  return ns;
}

void BM_HandOver(benchmark::State &state) {
  BenchName name("handover");
  lock_uninit(lock_init(name.c_str(), 0, 0));
  constexpr int64_t kPasses = 2000;
  double lock = 0, raw = 0;
  for (auto _ : state) {
    lock = hand_over_ns(name.c_str(), false, kPasses);
    raw = hand_over_ns(name.c_str(), true, kPasses);
    state.SetIterationTime(lock * kPasses / 1e9);
  }
  state.counters["pass_us"] = lock / 1000;
  state.counters["raw_pass_us"] = raw / 1000;
  state.counters["vs_raw"] = kvbench::ratio(lock, raw);
}
BENCHMARK(BM_HandOver)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The uncontended take and give-back of BM_LockAcquireRelease on a lock whose waiters were killed
// while they slept in their wait (as a waiting program that is interrupted from the keyboard is):
// four times a child waits for the lock this process holds and is killed once it sleeps.
void BM_LockAcquireReleaseAfterKilledWaiters(benchmark::State &state) {
  BenchName name("killedwaiters");
  void *lock = lock_init(name.c_str(), 0, 0);
  for (int k = 0; k < 4 && lock_errno(lock) == 0; ++k) {
    lock_acquire(lock, 0);
    const pid_t waiter = fork();
    if (waiter == 0) {
      void *mine = lock_init(name.c_str(), 1, 0);
      _exit(lock_acquire(mine, 0) == 0 ? 0 : 1);
    }
    while (!asleep(waiter)) sched_yield();
    kill(waiter, SIGKILL);
    waitpid(waiter, nullptr, 0);
    lock_release(lock);
  }
  take_and_give(state, name, lock);
}
BENCHMARK(BM_LockAcquireReleaseAfterKilledWaiters);

// Seconds for 8 processes on 2 processors to take the lock 2,000 times each, holding it for a
// little work and working a little outside it.
double contention_seconds(const char *name, bool raw) {
  constexpr int kProcesses = 8, kRounds = 2000;
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    ++found;
  }
  struct Start {
    std::atomic<int> ready, go;
  };
  Start *start = shared<Start>();
  if (start == nullptr) return 0;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      sched_setaffinity(0, sizeof two, &two);
      Taker taker(name, raw);
      ++start->ready;
      while (start->go.load() == 0) sched_yield();
      volatile unsigned work = 0;
      for (int r = 0; r < kRounds; ++r) {
        taker.take();
        for (int i = 0; i < 200; ++i) work = work + i;
        taker.give();
        for (int i = 0; i < 200; ++i) work = work + i;
      }
      taker.close();
      _exit(0);
    }
    children.push_back(child);
  }
  while (start->ready.load() < kProcesses) sched_yield();
  const Clock::time_point begin = Clock::now();
  start->go = 1;
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  const double seconds = seconds_since(begin);
  munmap(start, sizeof(Start));
  return seconds;
}

void BM_EightProcessesOnTwoProcessors(benchmark::State &state) {
  BenchName name("contention");
  lock_uninit(lock_init(name.c_str(), 0, 0));
  double lock = 0, raw = 0;
  for (auto _ : state) {
    lock = contention_seconds(name.c_str(), false);
    raw = contention_seconds(name.c_str(), true);
    state.SetIterationTime(lock);
  }
  state.counters["vs_raw"] = kvbench::ratio(lock, raw);
}
BENCHMARK(BM_EightProcessesOnTwoProcessors)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Opening with others open ----

constexpr long long kOpenSizes[] = {2, 20, 200};

// Opening and closing k records of one name in this process: each claims an entry of the holder
// table while the ones before it hold theirs.
void BM_OpenRecords(benchmark::State &state) {
  BenchName name("records");
  lock_uninit(lock_init(name.c_str(), 0, 0));
  const int64_t k = state.range(0);
  std::vector<void *> records(static_cast<size_t>(k));
  for (auto _ : state) {
    for (void *&record : records) record = lock_init(name.c_str(), 1, 0);
    for (void *record : records) lock_uninit(record);
  }
}
BENCHMARK(BM_OpenRecords)->Arg(kOpenSizes[0])->Arg(kOpenSizes[1])->Arg(kOpenSizes[2]);

void print_ratios(const kvbench::RatioReporter &reporter) {
  reporter.print_counter("vs_raw");
  reporter.print_counter("pass_us");
  reporter.print_counter("raw_pass_us");
  reporter.print_counter("median_ms");
  reporter.print_counter("max_ms");
  kvbench::print_growth(reporter, "BM_OpenRecords",
                        std::vector<long long>(std::begin(kOpenSizes), std::end(kOpenSizes)), "us",
                        1000.0);
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_ratios); }

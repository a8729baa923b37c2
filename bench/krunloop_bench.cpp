// SPDX-License-Identifier: MIT
// The run loop driven from another event loop, and the settings watcher's latency.
// - A due timer through krunloop_fd() + krunloop_dispatch() (poll the descriptor, dispatch one
//   callback) beside a bare timerfd armed in the past, polled and read: the baseline is the least
//   any timerfd-based loop pays per firing.
// - From a rename into place (the last step of a save) to the KvarSettingsWatcher's call, with no
//   coalescing delay: median and 99th percentile over the iterations, in microseconds.
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "kvarutil/KvarSettingsWatcher.h"
#include "kvarutil/krunloop.h"

namespace {

void BM_TimerfdRead(benchmark::State &state) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec past{};
  past.it_value.tv_nsec = 1;  // absolute: long ago, so due at once
  pollfd p{fd, POLLIN, 0};
  uint64_t expirations;
  for (auto _ : state) {
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &past, nullptr);
    if (poll(&p, 1, -1) != 1 || read(fd, &expirations, sizeof expirations) != sizeof expirations)
      state.SkipWithError("timerfd did not fire");
  }
  close(fd);
}

void count_firing(krunloop_timer *, void *context) { ++*static_cast<int64_t *>(context); }

void BM_DueTimerThroughFd(benchmark::State &state) {
  int64_t fired = 0;
  // An interval far below the dispatch's own cost: the timer is due again at every turn.
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 1e-9, count_firing, &fired);
  krunloop_add_timer(timer);
  pollfd p{krunloop_fd(), POLLIN, 0};
  for (auto _ : state) {
    if (poll(&p, 1, -1) != 1 || krunloop_dispatch() != 1) state.SkipWithError("timer did not fire");
  }
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

struct Latency {
  double renamed_at = 0, called_at = 0;
};

void on_saved(const TPath &, void *context) {
  static_cast<Latency *>(context)->called_at = krunloop_now();
  krunloop_stop();
}

void BM_WatcherLatency(benchmark::State &state) {
  char folder[] = "/tmp/kvbench-watch-XXXXXX";
  if (mkdtemp(folder) == nullptr) return state.SkipWithError("no temporary folder");
  const std::string target = std::string(folder) + "/prefs.xml", temp = target + ".new";
  Latency latency;
  std::vector<double> samples;
  {
    KvarSettingsWatcher watcher(on_saved, &latency);
    watcher.setCoalescingDelay(0);
    watcher.watch(TPath(target.c_str()));
    for (auto _ : state) {
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || write(fd, "<KvarSettings/>\n", 16) != 16) state.SkipWithError("cannot write");
      close(fd);
      latency.renamed_at = krunloop_now();
      rename(temp.c_str(), target.c_str());
      if (krunloop_run_until(krunloop_now() + 1.0) != KRUNLOOP_STOPPED)
        state.SkipWithError("no call");
      samples.push_back((latency.called_at - latency.renamed_at) * 1e6);
    }
  }
  unlink(target.c_str());
  rmdir(folder);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

BENCHMARK(BM_TimerfdRead);
BENCHMARK(BM_DueTimerThroughFd);
BENCHMARK(BM_WatcherLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void print_table(const kvbench::RatioReporter &reporter) {
  const double base = reporter.time_ns("BM_TimerfdRead"),
               through = reporter.time_ns("BM_DueTimerThroughFd");
  std::printf("\nns per due timer: bare timerfd %.0f, krunloop_fd + krunloop_dispatch %.0f (%s)\n",
              base, through, kvbench::ratio_cell(through, base).c_str());
  std::printf("rename to watcher call: median %.1f us, 99th percentile %.1f us\n",
              reporter.counter("BM_WatcherLatency/iterations:2000", "p50_us"),
              reporter.counter("BM_WatcherLatency/iterations:2000", "p99_us"));
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_table); }

// SPDX-License-Identifier: MIT
// The settings watcher: what a save costs it, and how that grows with what it watches.
// - Latency: from a rename into place (the last step of a save) to the watcher's call, with no
//   coalescing delay: median and 99th percentile over the iterations, in microseconds.
// - One save among n watched folders (one file "prefs.xml" in each): a file renamed over the
//   watched name in one of them, the loop run until the call.
// - A burst: one such save in each of n watched folders, the loop run until all n calls came.
// - Watching n files in n folders, then unwatching them all.
// The new files are written beforehand in a folder nobody watches and renamed into place, so that
// the watched folders see only the renames and the kernel's queue holds the whole burst.
#include <fcntl.h>
#include <sys/stat.h>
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

// A temporary folder holding n folders "f<i>", each to hold a "prefs.xml", and a folder "new" for
// the files that are renamed into them; all removed again at the end.
class Folders {
 public:
  explicit Folders(int64_t n) : n_(n) {
    char root[] = "/tmp/kvbench-watch-XXXXXX";
    if (mkdtemp(root) == nullptr) return;
    root_ = root;
    mkdir((root_ + "/new").c_str(), 0700);
    for (int64_t i = 0; i < n_; ++i) mkdir(folder(i).c_str(), 0700);
  }
  ~Folders() {
    if (root_.empty()) return;
    for (int64_t i = 0; i < n_; ++i) {
      unlink(file(i).c_str());
      rmdir(folder(i).c_str());
    }
    for (int64_t i = 0; i < n_; ++i) unlink(fresh(i).c_str());
    rmdir((root_ + "/new").c_str());
    rmdir(root_.c_str());
  }
  bool made() const { return !root_.empty(); }
  std::string folder(int64_t i) const { return root_ + "/f" + std::to_string(i); }
  std::string file(int64_t i) const { return folder(i) + "/prefs.xml"; }
  std::string fresh(int64_t i) const { return root_ + "/new/" + std::to_string(i); }
  // Writes the new file that save(i) renames into folder i.
  bool prepare(int64_t i) const {
    const int fd = open(fresh(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write(fd, "<KvarSettings/>\n", 16) == 16;
    if (fd >= 0) close(fd);
    return written;
  }
  bool save(int64_t i) const { return rename(fresh(i).c_str(), file(i).c_str()) == 0; }

 private:
  int64_t n_;
  std::string root_;
};

struct Calls {
  int64_t count = 0, stop_at = 1;
  double last_at = 0;
};

void on_saved(const TPath &, void *context) {
  Calls *calls = static_cast<Calls *>(context);
  calls->last_at = krunloop_now();
  if (++calls->count >= calls->stop_at) krunloop_stop();
}

// Runs the loop until the calls reach `calls.stop_at`; false when they do not come within 10 s.
bool run_until_called(Calls &calls) {
  return calls.count >= calls.stop_at ||
         krunloop_run_until(krunloop_now() + 10.0) == KRUNLOOP_STOPPED;
}

void BM_WatcherLatency(benchmark::State &state) {
  Folders folders(1);
  if (!folders.made()) return state.SkipWithError("no temporary folder");
  Calls calls;
  std::vector<double> samples;
  {
    KvarSettingsWatcher watcher(on_saved, &calls);
    watcher.setCoalescingDelay(0);
    watcher.watch(TPath(folders.file(0).c_str()));
    for (auto _ : state) {
      if (!folders.prepare(0)) state.SkipWithError("cannot write");
      calls.count = 0;
      const double renamed_at = krunloop_now();
      folders.save(0);
      if (!run_until_called(calls)) state.SkipWithError("no call");
      samples.push_back((calls.last_at - renamed_at) * 1e6);
    }
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Watches the file of every folder with no coalescing delay.
void watch_all(KvarSettingsWatcher &watcher, const Folders &folders, int64_t n) {
  watcher.setCoalescingDelay(0);
  for (int64_t i = 0; i < n; ++i) watcher.watch(TPath(folders.file(i).c_str()));
}

void BM_SaveAmong(benchmark::State &state) {
  const int64_t n = state.range(0);
  Folders folders(n);
  if (!folders.made()) return state.SkipWithError("no temporary folder");
  Calls calls;
  KvarSettingsWatcher watcher(on_saved, &calls);
  watch_all(watcher, folders, n);
  for (auto _ : state) {
    state.PauseTiming();
    folders.prepare(n / 2);
    calls.count = 0;
    state.ResumeTiming();
    folders.save(n / 2);
    if (!run_until_called(calls)) state.SkipWithError("no call");
  }
}

void BM_Burst(benchmark::State &state) {
  const int64_t n = state.range(0);
  Folders folders(n);
  if (!folders.made()) return state.SkipWithError("no temporary folder");
  Calls calls;
  calls.stop_at = n;
  KvarSettingsWatcher watcher(on_saved, &calls);
  watch_all(watcher, folders, n);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < n; ++i) folders.prepare(i);
    calls.count = 0;
    state.ResumeTiming();
    for (int64_t i = 0; i < n; ++i) folders.save(i);
    if (!run_until_called(calls)) state.SkipWithError("calls missing");
  }
}

void BM_WatchUnwatch(benchmark::State &state) {
  const int64_t n = state.range(0);
  Folders folders(n);
  if (!folders.made()) return state.SkipWithError("no temporary folder");
  std::vector<TPath> files;
  for (int64_t i = 0; i < n; ++i) files.emplace_back(folders.file(i).c_str());
  Calls calls;
  for (auto _ : state) {
    KvarSettingsWatcher watcher(on_saved, &calls);
    for (const TPath &file : files) watcher.watch(file);
    for (const TPath &file : files) watcher.unwatch(file);
  }
}

const std::vector<long long> kSizes = {100, 1000, 10000};

void sizes(benchmark::internal::Benchmark *benchmark) {
  for (long long n : kSizes) benchmark->Arg(n);
  benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_WatcherLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveAmong)->Apply(sizes);
BENCHMARK(BM_Burst)->Apply(sizes);
BENCHMARK(BM_WatchUnwatch)->Apply(sizes);

void print_table(const kvbench::RatioReporter &reporter) {
  std::printf("\nrename to watcher call: median %.1f us, 99th percentile %.1f us\n",
              reporter.counter("BM_WatcherLatency/iterations:2000", "p50_us"),
              reporter.counter("BM_WatcherLatency/iterations:2000", "p99_us"));
  for (const char *benchmark : {"BM_SaveAmong", "BM_Burst", "BM_WatchUnwatch"})
    kvbench::print_growth(reporter, benchmark, kSizes, "us", 1e3);
  const std::string among = "BM_SaveAmong/";
  std::printf("\none save among %lld watched folders vs among %lld: %s\n", kSizes.back(),
              kSizes.front(),
              kvbench::ratio_cell(reporter.time_ns(among + std::to_string(kSizes.back())),
                                  reporter.time_ns(among + std::to_string(kSizes.front())))
                  .c_str());
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_table); }

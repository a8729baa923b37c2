// SPDX-License-Identifier: MIT
// The run loop's timers and TTimer's registry, beside GLib's main loop and libuv in the same run.
// - One-shot timers, add + fire: n timers due at once, each added and then fired by one run that
//   ends when they are all gone; GLib: g_timeout_add(0) sources returning G_SOURCE_REMOVE; libuv:
//   uv_timer_start with timeout 0, each handle closed from its callback. The krunloop row also runs
//   with the n deadlines distinct and in random order ("spread"), which neither peer can express
//   without sleeping.
// - Periodic timers: 1,000 timers every 10 ms for one second, in ten phases 1 ms apart (libuv and
//   GLib count in whole milliseconds); the figure is the thread's CPU time per firing.
// - TTimer: a manual pass over n timers that each remove themselves from their callback, or whose
//   first callback calls removeAll(); add and pass together. trigger() of one registered timer
//   among n.
// - A due timer through krunloop_fd() + krunloop_dispatch() (poll the descriptor, dispatch one
//   callback) beside a bare timerfd armed in the past, polled and read: the least any
//   timerfd-based loop pays per firing.
#include <glib.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "kvarutil/krunloop.h"
#include "kvarutil/ttimer.h"

namespace {

// ---- One-shot timers, add + fire ----

void count_firing(krunloop_timer *, void *context) { ++*static_cast<int64_t *>(context); }

void one_shot_krunloop(benchmark::State &state, bool spread) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<double> offsets(n, 0.0);
  if (spread) {
    std::iota(offsets.begin(), offsets.end(), 0.0);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(42));
    for (double &offset : offsets) offset *= 1e-9;  // distinct deadlines, all in the past
  }
  int64_t fired = 0;
  for (auto _ : state) {
    const double due = krunloop_now() - 1.0;
    for (size_t i = 0; i < n; ++i) {
      krunloop_timer *timer = krunloop_timer_create(due + offsets[i], 0, count_firing, &fired);
      krunloop_add_timer(timer);
      krunloop_timer_release(timer);  // the loop's reference keeps it until it has fired
    }
    krunloop_run();
  }
  if (fired != static_cast<int64_t>(n * state.iterations())) state.SkipWithError("lost a timer");
}

void BM_OneShot_krunloop(benchmark::State &state) { one_shot_krunloop(state, false); }
void BM_OneShotSpread_krunloop(benchmark::State &state) { one_shot_krunloop(state, true); }

void on_uv_one_shot(uv_timer_t *timer) {
  ++*static_cast<int64_t *>(timer->data);
  uv_close(reinterpret_cast<uv_handle_t *>(timer), nullptr);
}

void BM_OneShot_libuv(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uv_loop_t loop;
  uv_loop_init(&loop);
  int64_t fired = 0;
  for (auto _ : state) {
    std::unique_ptr<uv_timer_t[]> timers(new uv_timer_t[n]);  // the handles are the caller's memory
    for (size_t i = 0; i < n; ++i) {
      uv_timer_init(&loop, &timers[i]);
      timers[i].data = &fired;
      uv_timer_start(&timers[i], on_uv_one_shot, 0, 0);
    }
    uv_run(&loop, UV_RUN_DEFAULT);  // returns once every handle is closed
  }
  uv_loop_close(&loop);
  if (fired != static_cast<int64_t>(n * state.iterations())) state.SkipWithError("lost a timer");
}

gboolean on_glib_one_shot(gpointer context) {
  ++*static_cast<int64_t *>(context);
  return G_SOURCE_REMOVE;
}

void BM_OneShot_glib(benchmark::State &state) {
  const int64_t n = state.range(0);
  int64_t fired = 0;
  for (auto _ : state) {
    const int64_t until = fired + n;
    for (int64_t i = 0; i < n; ++i) g_timeout_add(0, on_glib_one_shot, &fired);
    while (fired < until) g_main_context_iteration(nullptr, TRUE);
  }
}

// ---- Periodic timers: CPU per firing ----

constexpr int kPeriodicTimers = 1000;
constexpr int kPeriodMs = 10;
constexpr int kPhases = 10;

double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void report_periodic(benchmark::State &state, double cpu_ns, int64_t firings) {
  state.counters["cpu_ns_per_firing"] = firings > 0 ? cpu_ns / static_cast<double>(firings) : 0;
  state.counters["firings"] = static_cast<double>(firings);
}

void BM_Periodic_krunloop(benchmark::State &state) {
  for (auto _ : state) {
    int64_t fired = 0;
    std::vector<krunloop_timer *> timers;
    const double start = krunloop_now();
    for (int i = 0; i < kPeriodicTimers; ++i) {
      timers.push_back(krunloop_timer_create(start + 1e-3 * (1 + i % kPhases), kPeriodMs * 1e-3,
                                             count_firing, &fired));
      krunloop_add_timer(timers.back());
    }
    const double cpu = thread_cpu_ns();
    krunloop_run_until(start + 1.0);
    report_periodic(state, thread_cpu_ns() - cpu, fired);
    for (krunloop_timer *timer : timers) {
      krunloop_timer_invalidate(timer);
      krunloop_timer_release(timer);
    }
  }
}

void on_uv_periodic(uv_timer_t *timer) { ++*static_cast<int64_t *>(timer->data); }
void on_uv_stop(uv_timer_t *timer) { uv_stop(timer->loop); }

void BM_Periodic_libuv(benchmark::State &state) {
  for (auto _ : state) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    int64_t fired = 0;
    std::vector<uv_timer_t> timers(kPeriodicTimers);
    uv_timer_t stopper;
    uv_timer_init(&loop, &stopper);
    uv_timer_start(&stopper, on_uv_stop, 1000, 0);
    for (int i = 0; i < kPeriodicTimers; ++i) {
      uv_timer_init(&loop, &timers[static_cast<size_t>(i)]);
      timers[static_cast<size_t>(i)].data = &fired;
      uv_timer_start(&timers[static_cast<size_t>(i)], on_uv_periodic, 1 + i % kPhases, kPeriodMs);
    }
    const double cpu = thread_cpu_ns();
    uv_run(&loop, UV_RUN_DEFAULT);
    report_periodic(state, thread_cpu_ns() - cpu, fired);
    for (uv_timer_t &timer : timers) uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&stopper), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
}

gboolean on_glib_periodic(gpointer context) {
  ++*static_cast<int64_t *>(context);
  return G_SOURCE_CONTINUE;
}

void BM_Periodic_glib(benchmark::State &state) {
  for (auto _ : state) {
    int64_t fired = 0;
    std::vector<guint> sources;
    for (int i = 0; i < kPeriodicTimers; ++i)
      sources.push_back(g_timeout_add(kPeriodMs, on_glib_periodic, &fired));
    const double start = krunloop_now(), cpu = thread_cpu_ns();
    while (krunloop_now() < start + 1.0) g_main_context_iteration(nullptr, TRUE);
    report_periodic(state, thread_cpu_ns() - cpu, fired);
    for (guint source : sources) g_source_remove(source);
  }
}

// ---- TTimer's registry ----

struct SelfRemoving {
  int32_t id = 0;
};

int32_t remove_own_timer(void *context) {
  TTimer::remove(static_cast<SelfRemoving *>(context)->id);
  return 0;
}

int32_t remove_all_timers(void *) {
  TTimer::removeAll();
  return 0;
}

int32_t do_nothing(void *) { return 0; }

void BM_TTimerPassRemovingEach(benchmark::State &state) {
  TTimer::setManualClock(true, 0);
  std::vector<SelfRemoving> timers(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (SelfRemoving &timer : timers) timer.id = TTimer::add(0, remove_own_timer, &timer, true);
    TTimer::clock();
  }
  if (TTimer::getTimer(timers.back().id) != nullptr) state.SkipWithError("a timer stayed");
}

void BM_TTimerPassRemoveAll(benchmark::State &state) {
  TTimer::setManualClock(true, 0);
  const int64_t n = state.range(0);
  int32_t last = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i)
      last = TTimer::add(0, i == 0 ? remove_all_timers : do_nothing, nullptr, true);
    TTimer::clock();
  }
  if (TTimer::getTimer(last) != nullptr) state.SkipWithError("a timer stayed");
}

void BM_TTimerTrigger(benchmark::State &state) {
  TTimer::setManualClock(true, 0);
  int32_t middle = 0;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int32_t id = TTimer::add(0, do_nothing, nullptr, true);
    if (i == state.range(0) / 2) middle = id;
  }
  TTimer *timer = TTimer::getTimer(middle);
  for (auto _ : state) timer->trigger();
  TTimer::removeAll();
}

// ---- A due timer through the descriptor ----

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

const std::vector<long long> kOneShotSizes = {1000, 10000, 100000, 1000000};
const std::vector<long long> kRegistrySizes = {1000, 10000, 100000};

void one_shot_sizes(benchmark::internal::Benchmark *benchmark) {
  for (long long n : kOneShotSizes) benchmark->Arg(n);
  benchmark->Unit(benchmark::kMillisecond);
}

void registry_sizes(benchmark::internal::Benchmark *benchmark) {
  for (long long n : kRegistrySizes) benchmark->Arg(n);
}

BENCHMARK(BM_OneShot_krunloop)->Apply(one_shot_sizes);
BENCHMARK(BM_OneShot_libuv)->Apply(one_shot_sizes);
BENCHMARK(BM_OneShot_glib)->Apply(one_shot_sizes);
BENCHMARK(BM_OneShotSpread_krunloop)->Apply(one_shot_sizes);
BENCHMARK(BM_Periodic_krunloop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Periodic_libuv)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Periodic_glib)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TTimerPassRemovingEach)->Apply(registry_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TTimerPassRemoveAll)->Apply(registry_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TTimerTrigger)->Apply(registry_sizes);
BENCHMARK(BM_TimerfdRead);
BENCHMARK(BM_DueTimerThroughFd);

std::string name_at(const char *benchmark, long long n) {
  return std::string(benchmark) + "/" + std::to_string(n);
}

void print_table(const kvbench::RatioReporter &reporter) {
  std::printf("\none-shot timers, add + fire (ms per run; ratio to libuv, to GLib)\n");
  for (long long n : kOneShotSizes) {
    const double ours = reporter.time_ns(name_at("BM_OneShot_krunloop", n)),
                 uv = reporter.time_ns(name_at("BM_OneShot_libuv", n)),
                 glib = reporter.time_ns(name_at("BM_OneShot_glib", n));
    std::printf("  n %8lld: krunloop %9.3f  libuv %9.3f  GLib %9.3f   vs libuv %s  vs GLib %s\n", n,
                ours / 1e6, uv / 1e6, glib / 1e6, kvbench::ratio_cell(ours, uv).c_str(),
                kvbench::ratio_cell(ours, glib).c_str());
  }
  for (const char *benchmark :
       {"BM_OneShot_krunloop", "BM_OneShotSpread_krunloop", "BM_OneShot_libuv", "BM_OneShot_glib"})
    kvbench::print_growth(reporter, benchmark, kOneShotSizes, "ms", 1e6);

  const char *counter = "cpu_ns_per_firing";
  const double ours = reporter.counter("BM_Periodic_krunloop/iterations:1", counter),
               uv = reporter.counter("BM_Periodic_libuv/iterations:1", counter),
               glib = reporter.counter("BM_Periodic_glib/iterations:1", counter);
  std::printf(
      "\n1,000 periodic 10 ms timers for 1 s, CPU ns per firing: krunloop %.0f, libuv %.0f,"
      " GLib %.0f; vs libuv %s, vs GLib %s\n",
      ours, uv, glib, kvbench::ratio_cell(ours, uv).c_str(),
      kvbench::ratio_cell(ours, glib).c_str());

  for (const char *benchmark : {"BM_TTimerPassRemovingEach", "BM_TTimerPassRemoveAll"})
    kvbench::print_growth(reporter, benchmark, kRegistrySizes, "ms", 1e6);
  kvbench::print_growth(reporter, "BM_TTimerTrigger", kRegistrySizes, "ns", 1);

  const double base = reporter.time_ns("BM_TimerfdRead"),
               through = reporter.time_ns("BM_DueTimerThroughFd");
  std::printf("\nns per due timer: bare timerfd %.0f, krunloop_fd + krunloop_dispatch %.0f (%s)\n",
              base, through, kvbench::ratio_cell(through, base).c_str());
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_table); }

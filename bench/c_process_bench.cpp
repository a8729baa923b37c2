// SPDX-License-Identifier: MIT
// Launching /bin/true from a parent that holds 16 MiB, 1 GiB and 4 GiB of touched memory in 4 KiB
// pages (the argument, in MiB). Each figure times its own loop, then its baseline for the same
// number of iterations right after it, and reports the ratio (1.0: as fast as the baseline):
// - process_execute + process_wait through one record, and a plain fork + execvp + waitpid, whose
//   cost grows with the parent's size because fork copies the parent's page tables, each beside
//   posix_spawn + waitpid ("vs_spawn");
// - a detached launch, until process_execute returns, beside posix_spawn with POSIX_SPAWN_SETSID +
//   waitpid ("vs_spawn_setsid"). This process adopts the session leaders, which it reaps after each
//   loop, outside the times.
// After the run each figure's median ratio is printed.
//
// Then the record's work that grows with its input, at three sizes a decade apart, each beside a
// baseline that does the least such work, with the growth exponent from one size to the next:
// - process_split_arguments of a text of two-letter arguments (the argument, in bytes), beside
//   str_replace_all() of the same text, which joins the same arguments in one pass;
// - the close after a launch of a map of that many entries, each handing another descriptor (none
//   open, so each close fails at once), beside as many close() calls.
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvarutil/c_process.h"
#include "kvarutil/internal/c_process_internal.h"
#include "kvarutil/c_str.h"

#include "bench_ratio.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kPage = 4096;

// Makes the process hold `bytes` of anonymous memory, every 4 KiB page of it touched (huge pages
// refused, so that the page tables are as large as a heap of that size makes them).
void hold(size_t bytes) {
  static void *held = nullptr;
  static size_t held_bytes = 0;
  if (bytes == held_bytes) return;
  if (held != nullptr) munmap(held, held_bytes);
  held = nullptr;
  held_bytes = 0;
  if (bytes == 0) return;
  void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
  madvise(block, bytes, MADV_NOHUGEPAGE);
  for (size_t at = 0; at < bytes; at += kPage) static_cast<volatile char *>(block)[at] = 1;
  held = block;
  held_bytes = bytes;
}

char *const kArgv[] = {const_cast<char *>("true"), nullptr};

bool ended_well(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The baseline: one posix_spawn of /bin/true and its wait; false when it did not run and end with
// 0.
bool spawn_launch() {
  pid_t pid = 0;
  return posix_spawn(&pid, "/bin/true", nullptr, nullptr, kArgv, environ) == 0 && ended_well(pid);
}

// The detached launch's baseline: posix_spawn of /bin/true in a new session, and its wait.
bool spawn_setsid_launch() {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  pid_t pid = 0;
  const bool spawned = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0 &&
                       posix_spawn(&pid, "/bin/true", nullptr, &attributes, kArgv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  return spawned && ended_well(pid);
}

// Waits for the adopted session leaders of the detached launches made so far.
void reap_adopted() {
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

bool fork_launch() {
  pid_t pid = fork();
  if (pid == 0) {
    execvp("/bin/true", kArgv);
    _exit(127);
  }
  return ended_well(pid);
}

// Times `launch` in the benchmark's loop, then `baseline` for as many iterations, and reports the
// ratio as `counter`.
template <typename Launch>
void against(benchmark::State &state, Launch launch, bool (*baseline)(), const char *counter) {
  hold(static_cast<size_t>(state.range(0)) * kMiB);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!launch()) {
      state.SkipWithError("the launch failed");
      return;
    }
  }
  const double seconds = seconds_since(start);
  reap_adopted();
  const Clock::time_point baseline_start = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) baseline();
  const double baseline_seconds = seconds_since(baseline_start);
  if (baseline_seconds > 0) state.counters[counter] = kvbench::ratio(seconds, baseline_seconds);
}

template <typename Launch>
void against_spawn(benchmark::State &state, Launch launch) {
  against(state, launch, spawn_launch, "vs_spawn");
}

void BM_ProcessExecuteWait(benchmark::State &state) {
  void *program = str_from_utf8("/bin/true");
  void *record = process_init(program, nullptr);
  str_uninit(program);
  against_spawn(state, [record] {
    process_execute(record, 0, 0);
    return process_wait(record, 0) == PROCESS_EXITED && process_exit_code(record) == 0;
  });
  process_uninit(record);
}

void BM_ForkExecvpWait(benchmark::State &state) { against_spawn(state, fork_launch); }

void BM_DetachedLaunch(benchmark::State &state) {
  void *program = str_from_utf8("/bin/true");
  void *record = process_init(program, nullptr);
  str_uninit(program);
  against(
      state,
      [record] {
        return process_execute(record, 1, 0) == PROCESS_NOT_EXITED &&
               process_exec_errno(record) == 0;
      },
      spawn_setsid_launch, "vs_spawn_setsid");
  process_uninit(record);
}

// Two-letter arguments separated by single spaces, `bytes` long.
std::string argument_text(int64_t bytes) {
  std::string text(static_cast<size_t>(bytes), 'a');
  for (size_t i = 2; i < text.size(); i += 3) text[i] = ' ';
  return text;
}

void BM_SplitArguments(benchmark::State &state) {
  void *text = str_from_utf8(argument_text(state.range(0)).c_str());
  for (auto _ : state) str_uninit(process_split_arguments(text));
  str_uninit(text);
}

void BM_ReplaceAll(benchmark::State &state) {
  void *text = str_from_utf8(argument_text(state.range(0)).c_str());
  void *blanks = str_from_utf8(" \t");
  void *separator = str_from_utf8("\r");
  for (auto _ : state) str_uninit(str_replace_all(text, blanks, separator));
  str_uninit(separator);
  str_uninit(blanks);
  str_uninit(text);
}

// Descriptor numbers no process has open (above any descriptor limit), one per entry.
constexpr int32_t kNotOpen = 1 << 30;

void BM_CloseHandedDescriptors(benchmark::State &state) {
  void *program = str_from_utf8("/bin/true");
  void *record = process_init(program, nullptr);
  str_uninit(program);
  // The entries as process_map_descriptor() adds them, linked directly: adding one searches the
  // map for its pair, which is not what is measured here.
  auto *r = static_cast<kvarutil_process::ProcessRecord *>(record);
  std::vector<kvarutil_process::DescriptorEntry *> entries;
  kvarutil_process::DescriptorEntry **link = &r->map;
  for (int64_t i = 0; i < state.range(0); ++i) {
    *link = static_cast<kvarutil_process::DescriptorEntry *>(
        memory_allocate(sizeof(kvarutil_process::DescriptorEntry)));
    entries.push_back(*link);
    link = &(*link)->next;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i]->from = kNotOpen + static_cast<int32_t>(i);
      entries[i]->to = static_cast<int32_t>(i);
      entries[i]->handed = false;
    }
    state.ResumeTiming();
    private_process_close_from_descriptors(record);
  }
  process_uninit(record);
}

void BM_CloseLoop(benchmark::State &state) {
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) close(kNotOpen + static_cast<int32_t>(i));
  }
}

const std::vector<long long> kTextBytes = {10000, 100000, 1000000};
const std::vector<long long> kMapEntries = {1000, 10000, 100000};

void print_figures(const kvbench::RatioReporter &reporter) {
  reporter.print_counter("vs_spawn");
  reporter.print_counter("vs_spawn_setsid");
  for (const char *benchmark : {"BM_SplitArguments", "BM_ReplaceAll"})
    kvbench::print_growth(reporter, benchmark, kTextBytes, "us", 1e3);
  for (const char *benchmark : {"BM_CloseHandedDescriptors", "BM_CloseLoop"})
    kvbench::print_growth(reporter, benchmark, kMapEntries, "us", 1e3);
}

}  // namespace

int main(int argc, char **argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // By parent size, so that each size is touched once.
  for (int64_t mib : {16, 1024, 4096}) {
    benchmark::RegisterBenchmark("BM_ProcessExecuteWait", BM_ProcessExecuteWait)
        ->Arg(mib)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ForkExecvpWait", BM_ForkExecvpWait)->Arg(mib)->UseRealTime();
    benchmark::RegisterBenchmark("BM_DetachedLaunch", BM_DetachedLaunch)->Arg(mib)->UseRealTime();
  }
  for (long long bytes : kTextBytes) {
    benchmark::RegisterBenchmark("BM_SplitArguments", BM_SplitArguments)->Arg(bytes);
    benchmark::RegisterBenchmark("BM_ReplaceAll", BM_ReplaceAll)->Arg(bytes);
  }
  for (long long entries : kMapEntries) {
    benchmark::RegisterBenchmark("BM_CloseHandedDescriptors", BM_CloseHandedDescriptors)
        ->Arg(entries);
    benchmark::RegisterBenchmark("BM_CloseLoop", BM_CloseLoop)->Arg(entries);
  }
  return kvbench::run(argc, argv, print_figures);
}

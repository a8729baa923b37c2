// SPDX-License-Identifier: MIT
// Launching /bin/true and waiting for it, from a small parent and from one that holds 1 GiB and 4
// GiB of touched memory in 4 KiB pages (the argument, in MiB). Each figure times its own loop, then
// posix_spawn + waitpid of the same program for the same number of iterations right after it, and
// reports the ratio as "vs_spawn" (1.0: as fast as posix_spawn). The figures: process_execute +
// process_wait through one record, and a plain fork + execvp + waitpid, whose cost grows with the
// parent's size because fork copies the parent's page tables. After the run each figure's median
// vs_spawn is printed.
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "kvarutil/c_process.h"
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

bool fork_launch() {
  pid_t pid = fork();
  if (pid == 0) {
    execvp("/bin/true", kArgv);
    _exit(127);
  }
  return ended_well(pid);
}

// Times `launch` in the benchmark's loop, then the baseline for as many iterations.
template <typename Launch>
void against_spawn(benchmark::State &state, Launch launch) {
  hold(static_cast<size_t>(state.range(0)) * kMiB);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!launch()) {
      state.SkipWithError("the launch failed");
      return;
    }
  }
  const double seconds = seconds_since(start);
  const Clock::time_point spawn_start = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) spawn_launch();
  const double spawn = seconds_since(spawn_start);
  if (spawn > 0) state.counters["vs_spawn"] = kvbench::ratio(seconds, spawn);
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

void print_ratios(const kvbench::RatioReporter &reporter) { reporter.print_counter("vs_spawn"); }

}  // namespace

int main(int argc, char **argv) {
  // By parent size, so that each size is touched once.
  for (int64_t mib : {0, 1024, 4096}) {
    benchmark::RegisterBenchmark("BM_ProcessExecuteWait", BM_ProcessExecuteWait)
        ->Arg(mib)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ForkExecvpWait", BM_ForkExecvpWait)->Arg(mib)->UseRealTime();
  }
  return kvbench::run(argc, argv, print_ratios);
}

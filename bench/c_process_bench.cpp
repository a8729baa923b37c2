// Launching /bin/true and waiting for it through a process record, beside a plain fork + execvp +
// waitpid of the same program. The record figure also times the plain launch for the same number of
// iterations, right after its own loop, and reports the ratio as "vs_raw" (1.0 means no overhead).
// After the run each figure's median vs_raw over the repetitions is printed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"

#include "bench_ratio.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One plain launch of /bin/true; false when it did not run and end with status 0.
bool raw_launch() {
  pid_t pid = fork();
  if (pid == 0) {
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    execvp("/bin/true", argv);
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RawForkExecvpWaitpid(benchmark::State &state) {
  for (auto _ : state) {
    if (!raw_launch()) {
      state.SkipWithError("fork + execvp failed");
      return;
    }
  }
}
BENCHMARK(BM_RawForkExecvpWaitpid)->UseRealTime();

void BM_ProcessExecuteWait(benchmark::State &state) {
  void *program = str_from_utf8("/bin/true");
  void *arguments = str_from_utf8("");
  void *record = process_init(program, arguments);
  str_uninit(program);
  str_uninit(arguments);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    process_execute(record, 0, 0);
    if (process_wait(record, 0) != PROCESS_EXITED || process_exit_code(record) != 0) {
      state.SkipWithError("process_execute failed");
      break;
    }
  }
  const double seconds = seconds_since(start);
  process_uninit(record);

  const Clock::time_point raw_start = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) raw_launch();
  const double raw = seconds_since(raw_start);
  if (raw > 0) state.counters["vs_raw"] = kvbench::ratio(seconds, raw);
}
BENCHMARK(BM_ProcessExecuteWait)->UseRealTime();

void print_ratios(const kvbench::RatioReporter &reporter) { reporter.print_counter("vs_raw"); }

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_ratios); }

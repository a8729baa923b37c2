// SPDX-License-Identifier: MIT
// `kvarutil settings get FILE SECTION KEY` as a whole process (start, lock, read, answer, exit)
// beside `git config --file FILE --get SECTION.KEY` on the same settings, at 10, 10,000 and
// 100,000 keys (100 keys to a section, every value 33 bytes). Each figure times its own loop of
// spawning the tool and waiting for it, then the same number of git's right after it, and reports
// the ratio as "vs_git" (1.0: as fast as git). After the run each size's median vs_git is printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_lock.h"

#include "bench_ratio.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {10, 10000, 100000};
constexpr int kPerSection = 100;

std::string g_folder;

// The files' base name holds the process id: the store's lock is named after the base name alone,
// and another run of this program must not share (and at its end remove) this run's lock.
std::string base(int keys) {
  return g_folder + "/settings-" + std::to_string(getpid()) + "-" + std::to_string(keys);
}
std::string settings_file(int keys) { return base(keys) + ".xml"; }
std::string git_file(int keys) { return base(keys) + ".cfg"; }

// The same settings in both files: sections "Section0".., keys "key0".. across them.
bool write_files(int keys) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KvarSettings>\n";
  std::string cfg;
  for (int k = 0; k < keys; ++k) {
    const std::string section = "Section" + std::to_string(k / kPerSection);
    const std::string key = "key" + std::to_string(k), value = "value " + std::to_string(k);
    const std::string padded = value + std::string(33 - value.size(), '.');
    if (k % kPerSection == 0) {
      if (k > 0) xml += "    </Section>\n";
      xml += "    <Section Name=\"" + section + "\">\n";
      cfg += "[" + section + "]\n";
    }
    xml += "        <Data Key=\"" + key + "\">" + padded + "</Data>\n";
    cfg += "\t" + key + " = " + padded + "\n";
  }
  xml += "    </Section>\n</KvarSettings>\n";
  for (const auto &file : {std::make_pair(settings_file(keys), xml), {git_file(keys), cfg}}) {
    FILE *out = std::fopen(file.first.c_str(), "w");
    if (out == nullptr) return false;
    const bool written =
        std::fwrite(file.second.data(), 1, file.second.size(), out) == file.second.size();
    if (std::fclose(out) != 0 || !written) return false;
  }
  return true;
}

// Runs `argv` with its output on /dev/null; true when it ended with 0.
bool run(const std::vector<std::string> &argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The key the figures ask for: one in the middle of the file.
std::string section_of(int keys) { return "Section" + std::to_string(keys / 2 / kPerSection); }
std::string key_of(int keys) { return "key" + std::to_string(keys / 2); }

void BM_SettingsGet(benchmark::State &state) {
  const int keys = static_cast<int>(state.range(0));
  const std::vector<std::string> tool = {KVBENCH_TOOL,        "settings",       "get",
                                         settings_file(keys), section_of(keys), key_of(keys)};
  const std::vector<std::string> git = {
      "git", "config", "--file", git_file(keys), "--get", section_of(keys) + "." + key_of(keys)};
  if (!run(tool) || !run(git)) {
    state.SkipWithError("the tool or git does not answer (is git installed?)");
    return;
  }
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!run(tool)) state.SkipWithError("the tool failed");
  }
  const double tool_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Clock::time_point baseline = Clock::now();
  for (int64_t i = 0; i < state.iterations(); ++i) run(git);
  const double git_seconds = std::chrono::duration<double>(Clock::now() - baseline).count();
  state.counters["vs_git"] = git_seconds > 0 ? tool_seconds / git_seconds : 0;
}
BENCHMARK(BM_SettingsGet)->Arg(10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios(const kvbench::RatioReporter &reporter) {
  std::printf("\n%-10s %14s\n", "keys", "vs_git median");
  for (const int keys : kSizes) {
    const std::string name = "BM_SettingsGet/" + std::to_string(keys) + "/real_time";
    std::printf("%-10d %13.2fx\n", keys, reporter.counter(name, "vs_git"));
  }
}

}  // namespace

int main(int argc, char **argv) {
  char folder[] = "/tmp/kvbench-settings-get-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  g_folder = folder;
  for (const int keys : kSizes)
    if (!write_files(keys)) return 1;
  const int result = kvbench::run(argc, argv, print_ratios);
  for (const int keys : kSizes) {
    lock_remove(KvarSettings::formatMutexName(TStr(settings_file(keys).c_str())).toUtf8());
    unlink(settings_file(keys).c_str());
    unlink(git_file(keys).c_str());
  }
  rmdir(g_folder.c_str());
  return result;
}

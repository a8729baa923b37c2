// SPDX-License-Identifier: MIT
// The custom environment's searches on periodic text, at three sizes a decade apart (the argument,
// in bytes), each beside a baseline that reads the same bytes once, with the growth exponent from
// one size to the next (1.0 is linear, 2.0 quadratic):
// - CKvarUtilCustomEnv::findString of a needle of "a" ending in "b", a tenth of the text, in a text
//   of "a" that ends in it: a search that retries at every position compares the whole needle
//   there; beside memmem() of the same bytes;
// - setCustomEnvPathVars with a framework folder of "/a" repeated (a tenth of the size) and a
//   library search path of "/a" repeated, which holds the folder's start at every other byte but
//   not the folder; beside setenv() of the same search path, which each call also does.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "kvarutil/CKvarUtilCustomEnv.h"
#include "kvarutil/kvarutil.h"

namespace {

constexpr const char *kSearchPath = "DYLD_LIBRARY_PATH";

std::string periodic(const std::string &unit, int64_t bytes) {
  std::string text;
  while (static_cast<int64_t>(text.size()) < bytes) text += unit;
  return text;
}

std::string needle(int64_t bytes) {
  return std::string(static_cast<size_t>(bytes / 10) - 1, 'a') + "b";
}

void BM_FindString(benchmark::State &state) {
  const TStr pattern(needle(state.range(0)).c_str());
  const TStr text(
      (std::string(static_cast<size_t>(state.range(0)), 'a') + needle(state.range(0))).c_str());
  CKvarUtilCustomEnv env;
  for (auto _ : state) benchmark::DoNotOptimize(env.findString(text, pattern, 0));
}

void BM_Memmem(benchmark::State &state) {
  const std::string pattern = needle(state.range(0));
  const std::string text = std::string(static_cast<size_t>(state.range(0)), 'a') + pattern;
  for (auto _ : state)
    benchmark::DoNotOptimize(memmem(text.data(), text.size(), pattern.data(), pattern.size()));
}

// A custom-environment file relocating the framework to "/a" repeated, a tenth of `bytes`, loaded
// into gCustomEnvMgr; removed again when the object ends.
class RelocatedFramework {
 public:
  explicit RelocatedFramework(int64_t bytes) {
    char folder[] = "/tmp/kvbench-env-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    file_ = folder_ + "/env.xml";
    FILE *out = std::fopen(file_.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out,
                 "<KVARCUSTOMENV><PLATFORM OS=\"Mac\">"
                 "<KEY ID=\"KVAR_COMMON_BIN_LOCATION\"><STRING>/opt/kv/bin</STRING></KEY>"
                 "<KEY ID=\"KVAR_MAC_FRAMEWORK_LOCATION\"><STRING>%s</STRING></KEY>"
                 "</PLATFORM></KVARCUSTOMENV>",
                 periodic("/a", bytes / 10).c_str());
    std::fclose(out);
    setenv("BRENMOOR_KVAR_CUSTOM_ENV", file_.c_str(), 1);
    loaded_ = gCustomEnvMgr.loadConfigFile() == 0;
  }
  ~RelocatedFramework() {
    unsetenv("BRENMOOR_KVAR_CUSTOM_ENV");
    gCustomEnvMgr.loadConfigFile();
    if (!file_.empty()) unlink(file_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  RelocatedFramework(const RelocatedFramework &) = delete;
  RelocatedFramework &operator=(const RelocatedFramework &) = delete;
  bool loaded() const { return loaded_; }

 private:
  std::string folder_, file_;
  bool loaded_ = false;
};

void BM_SetCustomEnvPathVars(benchmark::State &state) {
  RelocatedFramework framework(state.range(0));
  if (!framework.loaded()) {
    state.SkipWithError("the custom-environment file did not load");
    return;
  }
  const std::string path = periodic("/a", state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    setenv(kSearchPath, path.c_str(), 1);  // each call adds the folder
    state.ResumeTiming();
    KvarUtil::setCustomEnvPathVars();
  }
  unsetenv(kSearchPath);
}

void BM_Setenv(benchmark::State &state) {
  const std::string path = periodic("/a", state.range(0));
  for (auto _ : state) setenv(kSearchPath, path.c_str(), 1);
  unsetenv(kSearchPath);
}

const std::vector<long long> kSizes = {10000, 100000, 1000000};

void print_figures(const kvbench::RatioReporter &reporter) {
  for (const char *benchmark : {"BM_FindString", "BM_Memmem"})
    kvbench::print_growth(reporter, benchmark, kSizes, "us", 1e3);
  for (const char *benchmark : {"BM_SetCustomEnvPathVars", "BM_Setenv"})
    kvbench::print_growth(reporter, benchmark, kSizes, "us", 1e3);
}

}  // namespace

int main(int argc, char **argv) {
  for (long long bytes : kSizes) {
    benchmark::RegisterBenchmark("BM_FindString", BM_FindString)->Arg(bytes);
    benchmark::RegisterBenchmark("BM_Memmem", BM_Memmem)->Arg(bytes);
    benchmark::RegisterBenchmark("BM_SetCustomEnvPathVars", BM_SetCustomEnvPathVars)->Arg(bytes);
    benchmark::RegisterBenchmark("BM_Setenv", BM_Setenv)->Arg(bytes);
  }
  return kvbench::run(argc, argv, print_figures);
}

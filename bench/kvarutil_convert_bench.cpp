// SPDX-License-Identifier: MIT
// The input check of `kvarutil convert` on one held 16 MiB buffer of mixed UTF-8 (60% ASCII words,
// the rest Latin, Cyrillic, CJK and emoji), beside two baselines: a memcpy of the buffer, the least
// any pass over it costs, and the library's conversion of the same buffer to UTF-16LE (sized from
// the check's counts, as the tool does), which the check comes on top of. The check runs at the
// level this processor chooses and portably.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "input_check.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_kernels_internal.h"

namespace {

constexpr size_t kBytes = 16u << 20;

const std::string &mixed_text() {
  static const std::string text = [] {
    const char *ascii[] = {"the ", "settings ", "file ", "of ", "a ", "process "};
    const char *other[] = {"\xC3\xA9t\xC3\xA9 ",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e ",
                           "\xD0\xB4\xD0\xB0 ", "\xE4\xB8\x96\xE7\x95\x8C ", "\xF0\x9F\x98\x80 "};
    std::mt19937 random(7);
    std::string out;
    while (out.size() < kBytes)
      out += random() % 10 < 6 ? ascii[random() % 6] : other[random() % 5];
    return out;
  }();
  return text;
}

const auto *bytes() { return reinterpret_cast<const unsigned char *>(mixed_text().data()); }

void set_bytes(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(mixed_text().size()));
}

void BM_Memcpy(benchmark::State &state) {
  std::vector<char> out(mixed_text().size());
  for (auto _ : state) {
    std::memcpy(out.data(), mixed_text().data(), out.size());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_Check(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(cli::check_input(bytes(), mixed_text().size(), STR_ENCODING_UTF8));
  set_bytes(state);
}

void BM_CheckPortable(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        cli::check_input_portable(bytes(), mixed_text().size(), STR_ENCODING_UTF8));
  set_bytes(state);
}

void BM_ConvertToUtf16(benchmark::State &state) {
  const cli::Checked checked = cli::check_input(bytes(), mixed_text().size(), STR_ENCODING_UTF8);
  const int64_t needed = static_cast<int64_t>(checked.chars + checked.wide + 1) * 2;
  std::vector<char> out(static_cast<size_t>(needed));
  for (auto _ : state) {
    benchmark::DoNotOptimize(str_encode(bytes(), static_cast<int64_t>(mixed_text().size()),
                                        STR_ENCODING_UTF8, out.data(), needed,
                                        STR_ENCODING_UTF16LE));
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToUtf16)->Unit(benchmark::kMillisecond);

void print_table(const kvbench::RatioReporter &reporter) {
  const double copy = reporter.time_ns("BM_Memcpy"),
               convert = reporter.time_ns("BM_ConvertToUtf16");
  std::printf("\nmixed UTF-8, %zu MiB held; string core level: %s\n", kBytes >> 20,
              private_str_dispatch_level());
  std::printf("%-28s %10s %12s %14s\n", "pass", "ms", "vs memcpy", "vs conversion");
  for (const char *name : {"BM_Memcpy", "BM_Check", "BM_CheckPortable", "BM_ConvertToUtf16"}) {
    const double t = reporter.time_ns(name);
    std::printf("%-28s %10.2f %12s %14s\n", name, t / 1e6, kvbench::ratio_cell(t, copy).c_str(),
                kvbench::ratio_cell(t, convert).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_table); }

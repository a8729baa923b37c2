// SPDX-License-Identifier: MIT
// Substring search and replace-all on texts of 100,000 and 1,000,000 characters, where the cost of
// a search that retries at every position grows with text times needle:
// - find: a text of "a" with a 10,000-character needle of "a" ending in "b", which nearly matches
//   at every position and occurs only at the text's very end; and a text of 5,000-character blocks
//   ("a" ending in "b") with a needle of two blocks whose last byte differs, which matches all but
//   one byte at every block; the baseline is strlen of the text;
// - replace-all: a text where every third character is a separator, joined with ", ".
// The table gives each operation's time beside its baseline and the growth exponent between the two
// sizes (1.0 is linear, 2.0 quadratic).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "kvarutil/c_str.h"

namespace {

constexpr int64_t kSmall = 100000, kLarge = 1000000;
constexpr size_t kNeedle = 10000;

std::string periodic_text(int64_t length) {
  std::string text(static_cast<size_t>(length) - 1, 'a');
  return text + "b";
}

std::string needle() { return std::string(kNeedle - 1, 'a') + "b"; }

std::string blocks_text(int64_t length) {
  std::string text(static_cast<size_t>(length), 'a');
  for (size_t i = kNeedle / 2 - 1; i < text.size(); i += kNeedle / 2) text[i] = 'b';
  return text;
}

std::string blocks_needle() { return blocks_text(kNeedle).substr(0, kNeedle - 1) + "c"; }

std::string fields_text(int64_t length) {
  std::string text(static_cast<size_t>(length), 'x');
  for (size_t i = 2; i < text.size(); i += 3) text[i] = ' ';
  return text;
}

void BM_Strlen(benchmark::State &state) {
  const std::string text = periodic_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(std::strlen(text.c_str()));
}

// str_find() of `needle` in `text`, both made for the benchmark's length.
void find(benchmark::State &state, const std::string &text, const std::string &needle) {
  void *s = str_from_utf8(text.c_str());
  void *what = str_from_utf8(needle.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(str_find(s, what, 0, 1));
  str_uninit(what);
  str_uninit(s);
}

void BM_Find(benchmark::State &state) { find(state, periodic_text(state.range(0)), needle()); }

void BM_FindBlocks(benchmark::State &state) {
  find(state, blocks_text(state.range(0)), blocks_needle());
}

void BM_ReplaceAll(benchmark::State &state) {
  void *s = str_from_utf8(fields_text(state.range(0)).c_str());
  void *separators = str_from_utf8(" ");
  void *joiner = str_from_utf8(", ");
  for (auto _ : state) str_uninit(str_replace_all(s, separators, joiner));
  str_uninit(joiner);
  str_uninit(separators);
  str_uninit(s);
}

// A copy of the same text, the least any one-pass builder of the result does.
void BM_Copy(benchmark::State &state) {
  void *s = str_from_utf8(fields_text(state.range(0)).c_str());
  for (auto _ : state) str_uninit(str_dup(s));
  str_uninit(s);
}

BENCHMARK(BM_Strlen)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindBlocks)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceAll)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

void print_table(const kvbench::RatioReporter &reporter) {
  struct Row {
    const char *operation, *bench, *baseline;
  } rows[] = {
      {"find, needle of a's ending in b", "BM_Find", "BM_Strlen"},
      {"find, needle of two blocks", "BM_FindBlocks", "BM_Strlen"},
      {"replace-all, a third separators", "BM_ReplaceAll", "BM_Copy"},
  };
  std::printf(
      "\nus per call (ratio = operation / baseline); growth exponent from 100k to 1M characters\n");
  std::printf("%-34s %12s %12s %10s %10s %9s\n", "operation", "100k", "1M", "ratio 100k",
              "ratio 1M", "exponent");
  for (const Row &r : rows) {
    const std::string small = "/" + std::to_string(kSmall), large = "/" + std::to_string(kLarge);
    const double t_small = reporter.time_ns(r.bench + small),
                 t_large = reporter.time_ns(r.bench + large);
    const double exponent = t_small > 0 && t_large > 0 ? std::log10(t_large / t_small) : 0;
    std::printf("%-34s %12.1f %12.1f %10s %10s %9.2f\n", r.operation, t_small / 1e3, t_large / 1e3,
                kvbench::ratio_cell(t_small, reporter.time_ns(r.baseline + small)).c_str(),
                kvbench::ratio_cell(t_large, reporter.time_ns(r.baseline + large)).c_str(),
                exponent);
  }
}

}  // namespace

int main(int argc, char **argv) { return kvbench::run(argc, argv, print_table); }

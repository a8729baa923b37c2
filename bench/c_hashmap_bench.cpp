// SPDX-License-Identifier: MIT
// The hash map beside std::unordered_map: 1,000,000 distinct 64-bit keys inserted, then all found,
// then 1,000,000 keys that are not there looked up. The map runs with 2^20 buckets (fits the count)
// and with 2^16 (too few: the map never grows, so its chains grow instead); std::unordered_map is
// reserved for the count. Every figure is nanoseconds per operation; the table at the end gives the
// ratios to std::unordered_map.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvarutil/c_hashmap.h"

#include "bench_ratio.h"

namespace {

constexpr int64_t kCount = 1000000;

// A bijection on 64-bit words, so distinct inputs give distinct, well-spread keys.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Keys {
  std::vector<uint64_t> insert;  // in insertion order
  std::vector<uint64_t> hits;    // the same keys, shuffled
  std::vector<uint64_t> misses;  // keys that are never inserted
};

const Keys &keys() {
  static const Keys k = [] {
    Keys out;
    for (int64_t i = 0; i < kCount; ++i) out.insert.push_back(mix(static_cast<uint64_t>(i)));
    for (int64_t i = 0; i < kCount; ++i)
      out.misses.push_back(mix(static_cast<uint64_t>(kCount + i)));
    out.hits = out.insert;
    std::shuffle(out.hits.begin(), out.hits.end(), std::mt19937_64(42));
    return out;
  }();
  return k;
}

void per_operation(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kCount);
}

// ---- kvarutil hash map; the argument is log2 of the bucket count ----

kvarutil_hashmap *filled_map(int32_t buckets) {
  kvarutil_hashmap *map = hashmap_init(buckets, nullptr);
  for (uint64_t k : keys().insert) hashmap_insert(map, k, k);
  return map;
}

void BM_Hashmap_Insert(benchmark::State &state) {
  const int32_t buckets = 1 << state.range(0);
  for (auto _ : state) {
    kvarutil_hashmap *map = hashmap_init(buckets, nullptr);
    for (uint64_t k : keys().insert) benchmark::DoNotOptimize(hashmap_insert(map, k, k));
    state.PauseTiming();
    hashmap_uninit(map);
    state.ResumeTiming();
  }
  per_operation(state);
}

// A hit read through the interface's iterator: find, read the value, release the iterator.
void BM_Hashmap_FindHit(benchmark::State &state) {
  kvarutil_hashmap *map = filled_map(1 << state.range(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys().hits) {
      kvarutil_hashmap_iter *it = hashmap_find(map, k);
      sum += hashmapiter_dereference(it);
      hashmapiter_uninit(it);
    }
    benchmark::DoNotOptimize(sum);
  }
  per_operation(state);
  hashmap_uninit(map);
}

void BM_Hashmap_HasHit(benchmark::State &state) {
  kvarutil_hashmap *map = filled_map(1 << state.range(0));
  for (auto _ : state) {
    int64_t found = 0;
    for (uint64_t k : keys().hits) found += hashmap_has(map, k);
    benchmark::DoNotOptimize(found);
  }
  per_operation(state);
  hashmap_uninit(map);
}

void BM_Hashmap_FindMiss(benchmark::State &state) {
  kvarutil_hashmap *map = filled_map(1 << state.range(0));
  for (auto _ : state) {
    int64_t ends = 0;
    for (uint64_t k : keys().misses) {
      kvarutil_hashmap_iter *it = hashmap_find(map, k);
      ends += hashmapiter_is_end(it);
      hashmapiter_uninit(it);
    }
    benchmark::DoNotOptimize(ends);
  }
  per_operation(state);
  hashmap_uninit(map);
}

void BM_Hashmap_HasMiss(benchmark::State &state) {
  kvarutil_hashmap *map = filled_map(1 << state.range(0));
  for (auto _ : state) {
    int64_t found = 0;
    for (uint64_t k : keys().misses) found += hashmap_has(map, k);
    benchmark::DoNotOptimize(found);
  }
  per_operation(state);
  hashmap_uninit(map);
}

// ---- std::unordered_map reserved for the count ----

using StdMap = std::unordered_map<uint64_t, uint64_t>;

void BM_StdMap_Insert(benchmark::State &state) {
  for (auto _ : state) {
    auto *map = new StdMap;
    map->reserve(kCount);
    for (uint64_t k : keys().insert) benchmark::DoNotOptimize(map->emplace(k, k));
    state.PauseTiming();
    delete map;
    state.ResumeTiming();
  }
  per_operation(state);
}

StdMap filled_std_map() {
  StdMap map;
  map.reserve(kCount);
  for (uint64_t k : keys().insert) map.emplace(k, k);
  return map;
}

void BM_StdMap_FindHit(benchmark::State &state) {
  const StdMap map = filled_std_map();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys().hits) {
      auto it = map.find(k);
      if (it != map.end()) sum += it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  per_operation(state);
}

void BM_StdMap_FindMiss(benchmark::State &state) {
  const StdMap map = filled_std_map();
  for (auto _ : state) {
    int64_t ends = 0;
    for (uint64_t k : keys().misses) ends += map.find(k) == map.end();
    benchmark::DoNotOptimize(ends);
  }
  per_operation(state);
}

BENCHMARK(BM_Hashmap_Insert)->Arg(20)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hashmap_FindHit)->Arg(20)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hashmap_HasHit)->Arg(20)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap_FindHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hashmap_FindMiss)->Arg(20)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hashmap_HasMiss)->Arg(20)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap_FindMiss)->Unit(benchmark::kMillisecond);

// Nanoseconds per operation of one benchmark: the median time of one iteration over the keys.
double ns_per_op(const kvbench::RatioReporter &reporter, const std::string &name) {
  return reporter.time_ns(name) / static_cast<double>(kCount);
}

void print_cell(double ns, double base) {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%.1f (%s)", ns, kvbench::ratio_cell(ns, base).c_str());
  std::printf(" %13s", cell);
}

void print_ratios(const kvbench::RatioReporter &reporter) {
  struct Row {
    const char *operation, *map, *has, *std_map;
  } rows[] = {
      {"insert", "BM_Hashmap_Insert", nullptr, "BM_StdMap_Insert"},
      {"find, hit", "BM_Hashmap_FindHit", "BM_Hashmap_HasHit", "BM_StdMap_FindHit"},
      {"find, miss", "BM_Hashmap_FindMiss", "BM_Hashmap_HasMiss", "BM_StdMap_FindMiss"},
  };
  std::printf("\nns per operation, 1,000,000 keys (ratio = hash map / std::unordered_map)\n");
  std::printf("%-11s %13s %13s %13s %13s %13s\n", "operation", "std reserved", "map 2^20",
              "has 2^20", "map 2^16", "has 2^16");
  for (const Row &r : rows) {
    const double base = ns_per_op(reporter, r.std_map);
    std::printf("%-11s %13.1f", r.operation, base);
    for (const char *bits : {"/20", "/16"}) {
      print_cell(ns_per_op(reporter, std::string(r.map) + bits), base);
      if (r.has != nullptr) {
        print_cell(ns_per_op(reporter, std::string(r.has) + bits), base);
      } else {
        std::printf(" %13s", "-");
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  keys();
  return kvbench::run(argc, argv, print_ratios);
}

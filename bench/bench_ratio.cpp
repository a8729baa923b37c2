// SPDX-License-Identifier: MIT
#include "bench_ratio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvbench {

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double ns_per_unit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond: return 1e9;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kMicrosecond: return 1e3;
    default: return 1;
  }
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run &run : runs) {
    if (run.error_occurred) continue;
    const bool median_run = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool least_run = run.run_type == Run::RT_Aggregate && run.aggregate_name == kLeast;
    if (run.run_type == Run::RT_Aggregate && !median_run && !least_run) continue;
    const std::string name = run.run_name.str();
    auto found = figures_.find(name);
    if (found == figures_.end()) {
      order_.push_back(name);
      found = figures_.emplace(name, Figures()).first;
    }
    Figures &figures = found->second;
    if (least_run) {
      figures.least_ns = run.GetAdjustedRealTime() * ns_per_unit(run.time_unit);
      continue;
    }
    // The median aggregate comes after the repetitions; it stands for them only when they were not
    // reported one by one (--benchmark_report_aggregates_only).
    if (median_run && !figures.times_ns.empty()) continue;
    figures.times_ns.push_back(run.GetAdjustedRealTime() * ns_per_unit(run.time_unit));
    for (const auto &entry : run.counters)
      figures.counters[entry.first].push_back(entry.second.value);
  }
}

double RatioReporter::time_ns(const std::string &name) const {
  auto found = figures_.find(name);
  return found == figures_.end() ? 0 : median(found->second.times_ns);
}

double RatioReporter::least_time_ns(const std::string &name) const {
  auto found = figures_.find(name);
  if (found == figures_.end()) return 0;
  const Figures &figures = found->second;
  // With aggregates only, times_ns holds the median alone.
  if (figures.least_ns > 0) return figures.least_ns;
  return figures.times_ns.empty()
             ? 0
             : *std::min_element(figures.times_ns.begin(), figures.times_ns.end());
}

double RatioReporter::counter(const std::string &name, const std::string &counter) const {
  auto found = figures_.find(name);
  if (found == figures_.end()) return 0;
  auto values = found->second.counters.find(counter);
  return values == found->second.counters.end() ? 0 : median(values->second);
}

void RatioReporter::print_counter(const std::string &counter) const {
  for (const std::string &name : order_) {
    const Figures &figures = figures_.at(name);
    if (figures.counters.count(counter) != 0)
      std::printf("%s: %s %.2f (median)\n", name.c_str(), counter.c_str(),
                  this->counter(name, counter));
  }
}

void add_least(benchmark::internal::Benchmark *benchmark) {
  benchmark->ComputeStatistics(kLeast, [](const std::vector<double> &values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
  });
}

double ratio(double figure, double baseline) { return baseline > 0 ? figure / baseline : 0; }

std::string ratio_cell(double figure, double baseline) {
  if (baseline <= 0) return "-";
  char cell[32];
  std::snprintf(cell, sizeof cell, "%.2fx", figure / baseline);
  return cell;
}

double growth_exponent(double t_small, double t_large, double n_small, double n_large) {
  if (t_small <= 0 || t_large <= 0) return 0;
  return std::log(t_large / t_small) / std::log(n_large / n_small);
}

void print_growth(const RatioReporter &reporter, const std::string &benchmark,
                  const std::vector<long long> &sizes, const char *unit, double ns_per_unit) {
  if (sizes.empty()) return;
  auto time_at = [&](long long n) { return reporter.time_ns(benchmark + "/" + std::to_string(n)); };
  std::printf("\n%s (%s per run)\n", benchmark.c_str(), unit);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::printf("  n %9lld: %12.3f", sizes[i], time_at(sizes[i]) / ns_per_unit);
    if (i > 0)
      std::printf(
          "   exponent from %lld: %.2f", sizes[i - 1],
          growth_exponent(time_at(sizes[i - 1]), time_at(sizes[i]),
                          static_cast<double>(sizes[i - 1]), static_cast<double>(sizes[i])));
    std::printf("\n");
  }
  if (sizes.size() > 2)
    std::printf(
        "  exponent from %lld to %lld: %.2f\n", sizes.front(), sizes.back(),
        growth_exponent(time_at(sizes.front()), time_at(sizes.back()),
                        static_cast<double>(sizes.front()), static_cast<double>(sizes.back())));
}

int run(int argc, char **argv, void (*after)(const RatioReporter &reporter)) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (after != nullptr) after(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvbench

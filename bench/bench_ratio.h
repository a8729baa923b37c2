// SPDX-License-Identifier: MIT
// The benchmarks' one way to read their figures back after a run and set them beside a baseline.
// Every figure read back is the median of the repetitions of one benchmark (the figure itself when
// it ran once), whether the run reported each repetition or only its aggregates.
#ifndef KVBENCH_BENCH_RATIO_H
#define KVBENCH_BENCH_RATIO_H

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kvbench {

// Google Benchmark's console output, keeping each benchmark's repetitions by name (the name without
// an aggregate's suffix, such as "BM_Raw/1000").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override;

  // Median real time of one iteration in nanoseconds; 0 when the benchmark did not run or failed.
  double time_ns(const std::string &name) const;

  // The least real time of one iteration over the repetitions in nanoseconds, the one least
  // disturbed by the rest of the machine: the aggregate kLeast where the benchmark computes it
  // (add_least()), otherwise the least repetition reported; 0 when neither is there.
  double least_time_ns(const std::string &name) const;

  // Median of the counter `counter` as reported (a rate already per second); 0 when absent.
  double counter(const std::string &name, const std::string &counter) const;

  // Prints one line per benchmark that reported `counter`: its name and the median value.
  void print_counter(const std::string &counter) const;

 private:
  struct Figures {
    std::vector<double> times_ns;                         // one per repetition
    double least_ns = 0;                                  // the aggregate kLeast, if reported
    std::map<std::string, std::vector<double>> counters;  // one value per repetition, by counter
  };
  std::map<std::string, Figures> figures_;
  std::vector<std::string> order_;  // names in the order they ran
};

// The name of the aggregate that add_least() adds.
constexpr const char *kLeast = "least";

// Has `benchmark` compute, beside the mean, median and spread of its repetitions, their least time
// as the aggregate kLeast, so that least_time_ns() has it also when only aggregates are reported.
void add_least(benchmark::internal::Benchmark *benchmark);

// `figure` over `baseline`; 0 when the baseline is not positive.
double ratio(double figure, double baseline);

// The ratio of `figure` over `baseline` as a cell ("1.23x"), "-" when the baseline is not positive.
std::string ratio_cell(double figure, double baseline);

// How a figure grows from size `n_small` to size `n_large`: log(t_large / t_small) over
// log(n_large / n_small), 1.0 for linear growth; 0 when a time is not positive.
double growth_exponent(double t_small, double t_large, double n_small, double n_large);

// Prints `benchmark` at each of `sizes` (the runs named "<benchmark>/<size>"): its median time in
// `unit` (`ns_per_unit` nanoseconds each), the growth exponent from the size before, and the
// exponent from the first size to the last.
void print_growth(const RatioReporter &reporter, const std::string &benchmark,
                  const std::vector<long long> &sizes, const char *unit, double ns_per_unit);

// Runs the benchmarks the command line selects with a RatioReporter, then `after` with it (may be
// null). Returns the program's exit status: 1 for an unrecognised argument, otherwise 0.
int run(int argc, char **argv, void (*after)(const RatioReporter &reporter));

}  // namespace kvbench

#endif

// A Google Benchmark reporter for programs that run the project's figure beside an anchor in the same run:
// it shows the usual table, keeps each benchmark's time per iteration (the median when repetitions report
// one, and the fastest run), and at the end prints, for each pair of benchmarks that both ran with the
// same argument suffix, both times and the throughput ratio (anchor time / project time) of the medians
// and of the fastest runs (run without --benchmark_report_aggregates_only, which hides the repetitions
// from it); where both report a "p50_us" counter (the median of their own per-operation latencies), those
// two and their ratio too. The machine's load averages are printed before and after the run, since a
// ratio on a loaded machine means little without them. Alternate the rounds with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace quarn {
namespace tarn {
namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // One comparison: benchmarks named `project`<suffix> and `anchor`<suffix> (prefixes end in '/').
  struct Pair {
    std::string label;
    std::string project;
    std::string anchor;
  };

  explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double t = run.GetAdjustedRealTime();
      auto p50 = run.counters.find("p50_us");
      const double p50_us = p50 != run.counters.end() ? static_cast<double>(p50->second) : -1;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = {t, benchmark::GetTimeUnitString(run.time_unit), p50_us};
        continue;
      }
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second.time) {
        best_[name] = {t, benchmark::GetTimeUnitString(run.time_unit), p50_us};
      }
    }
  }

  // For each pair: the medians' ratio when repetitions ran, and the fastest runs' (each side at its best:
  // noise on a shared machine only ever adds time).
  void PrintRatios() const {
    for (const Pair& pair : pairs_) {
      if (!median_.empty()) PrintPair(pair, median_, "median");
      PrintPair(pair, best_, median_.empty() ? "run" : "fastest");
    }
  }

 private:
  struct Time {
    double time = 0;
    const char* unit = "";
    double p50_us = -1;  // < 0: not reported
  };

  static void PrintPair(const Pair& pair, const std::map<std::string, Time>& times, const char* which) {
    for (const auto& entry : times) {
      if (entry.first.compare(0, pair.project.size(), pair.project) != 0) continue;
      const std::string suffix = entry.first.substr(pair.project.size());
      auto a = times.find(pair.anchor + suffix);
      if (a == times.end() || entry.second.time <= 0) continue;
      const std::string name = suffix.empty() ? pair.label : pair.label + " " + suffix;
      std::printf("%s (%s): project %.1f %s, anchor %.1f %s, project / anchor throughput %.3f\n", name.c_str(),
                  which, entry.second.time, entry.second.unit, a->second.time,
                  a->second.unit, a->second.time / entry.second.time);
      if (entry.second.p50_us > 0 && a->second.p50_us > 0) {
        std::printf("%s (%s): p50 project %.1f us, anchor %.1f us, project / anchor %.3f\n", name.c_str(), which,
                    entry.second.p50_us, a->second.p50_us,
                    entry.second.p50_us / a->second.p50_us);
      }
    }
  }

  const std::vector<Pair> pairs_;
  std::map<std::string, Time> best_;
  std::map<std::string, Time> median_;
};

// main() of such a program: the load, the benchmarks, the load again, then the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PrintLoad("before");
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintLoad("after");
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace tarn
}  // namespace quarn

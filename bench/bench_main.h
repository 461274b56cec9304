// The main of a Google Benchmark program that runs the project's code as a serving process would: debug and
// trace statements skipped before they are formatted (formatting them would be most of a data-path call),
// and the latency clock calibrated (the chunk client's and the network layer's start-up calibrate it; until
// then every reading is a clock_gettime call).
#pragma once

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/perf_clock.h"
#include "tarn_log.h"

namespace quarn {
namespace tarn {
namespace bench {

// With `pairs`, each project figure is printed beside its anchor's (RunWithRatios).
inline int RunAsServing(int argc, char** argv, std::vector<RatioReporter::Pair> pairs = {}) {
  Logger::SetCoreSeverityLvl(2);
  common::PerfClock::Init();
  if (!pairs.empty()) return RunWithRatios(argc, argv, std::move(pairs));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace tarn
}  // namespace quarn

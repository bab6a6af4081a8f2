// A console reporter that also keeps each run's CPU time per iteration, in microseconds,
// by benchmark name, for the figures a benchmark prints after its table. No colours: the
// load scripts read those figures.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class CpuCapture : public benchmark::ConsoleReporter {
 public:
  CpuCapture() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) us[r.benchmark_name()] = r.GetAdjustedCPUTime() / 1000;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> us;
};

}  // namespace bench

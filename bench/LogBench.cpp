// Cost of a log statement: one below the threshold (the common case for
// debug statements in collection loops) and one written to a log file.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/logging/Log.h"

using namespace Common::Logging;

namespace {

const std::string TEXT = "collected group ";

// Severity is set to info here, so this debug statement falls below the threshold on every
// iteration; value is incremented and passed to DoNotOptimize so the loop body cannot be dropped.
void BM_StatementBelowThreshold(benchmark::State& state) {
  Log& log = Log::Get();
  log.SetSeverityLevel(info);
  int value = 0;
  for (auto _ : state) {
    log(debug) << TEXT << value << ' ' << 3.25;
    ++value;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StatementBelowThreshold);

// The same statement at info meets the threshold, so each iteration writes a line to the file set
// up in main.
void BM_WrittenLine(benchmark::State& state) {
  Log& log = Log::Get();
  log.SetSeverityLevel(info);
  int value = 0;
  for (auto _ : state) {
    log(info) << TEXT << value << ' ' << 3.25;
    ++value;
  }
}
BENCHMARK(BM_WrittenLine);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // mkdtemp replaces the trailing XXXXXX of the writable string in place; on failure the program
  // exits with 1 before any benchmark runs.
  std::string dir = (std::filesystem::temp_directory_path() / "darnu-logbench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::cerr << "cannot create a temporary directory\n";
    return 1;
  }
  Log& log = Log::Get();
  // The directory is set before Initialize, which opens the File subsystem at the info threshold.
  log.SetLogDirectory(dir + "/");
  log.Initialize({LoggingSubsystemType::File}, info);

  benchmark::RunSpecifiedBenchmarks();

  // The log is reset before its directory is removed; remove_all reports into ec, so a failed
  // cleanup does not throw.
  log.Reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}

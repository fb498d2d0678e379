// The main of a Google Benchmark program: FE_BENCHMARK_MAIN(usage), or InitializeBenchmarks and RunBenchmarks for a
// main of its own.
//
// --help and -h (anywhere among the arguments): `usage` (the program's own text, "usage: ..." first, then what it
// measures and the environment it reads) and the library's options, on standard output; exit status 0 and nothing
// run. An argument the library does not take: a line on standard error, exit status 1. Otherwise the selected
// benchmarks run under the library's options (--benchmark_format, _color and _counters_tabular choose the report
// as they do for the library's own main), and a case that reported an error (SkipWithError: a loss, a set-up that
// failed) makes the exit status 1, with a line saying so.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

namespace benchmark_main_detail {

// The report kind the library's options choose, read from the arguments before the library takes them.
struct ReportOptions {
  std::string format = "console";
  std::string color = "auto";
  bool tabular = false;
};

// The value of "--<name>=<value>", or "true" for a bare "--<name>"; nullopt for another argument.
inline std::optional<std::string> FlagValue(const char* arg, const char* name) {
  const std::string text(arg);
  const std::string flag = std::string("--") + name;
  if (text == flag) return std::string("true");
  if (text.compare(0, flag.size() + 1, flag + "=") == 0) return text.substr(flag.size() + 1);
  return std::nullopt;
}

// The library's reading of a boolean option: false only for its words of false.
inline bool Truthy(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(value == "0" || value == "f" || value == "false" || value == "n" || value == "no" || value == "off");
}

inline ReportOptions ReadReportOptions(int argc, char** argv) {
  ReportOptions options;
  for (int i = 1; i < argc; ++i) {
    if (auto value = FlagValue(argv[i], "benchmark_format")) options.format = *value;
    if (auto value = FlagValue(argv[i], "benchmark_color")) options.color = *value;
    if (auto value = FlagValue(argv[i], "benchmark_counters_tabular")) options.tabular = Truthy(*value);
  }
  return options;
}

inline bool ColorOn(const ReportOptions& options, int fd) {
  if (options.color != "auto") return Truthy(options.color);
  const char* term = std::getenv("TERM");
  return ::isatty(fd) != 0 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// One of the library's reporters that also notes whether a case reported an error.
template <typename Reporter>
class FailureNoting final : public Reporter {
 public:
  template <typename... Args>
  explicit FailureNoting(bool* failed, Args... args) : Reporter(args...), failed_(failed) {}
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) *failed_ = *failed_ || run.error_occurred;
    Reporter::ReportRuns(runs);
  }

 private:
  bool* failed_;
};

inline ReportOptions& Options() {
  static ReportOptions options;
  return options;
}

}  // namespace benchmark_main_detail

// Prints the usage and returns 0 for --help or -h, returns 1 after a line for an argument the library does not
// take, else returns nullopt with the library's options taken out of argv.
inline std::optional<int> InitializeBenchmarks(int* argc, char** argv, const char* usage) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::fputs("\nGoogle Benchmark options:\n", stdout);
      benchmark::PrintDefaultHelp();
      std::fflush(stdout);
      return 0;
    }
  }
  benchmark_main_detail::Options() = benchmark_main_detail::ReadReportOptions(*argc, argv);
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 1;
  return std::nullopt;
}

enum class Results { kStandardOutput, kStandardError };

// Runs the selected benchmarks with the report on `results`; 1 when a case reported an error, else 0.
inline int RunBenchmarks(const char* program, Results results = Results::kStandardOutput) {
  using benchmark::ConsoleReporter;
  using benchmark_main_detail::FailureNoting;
  const benchmark_main_detail::ReportOptions& options = benchmark_main_detail::Options();
  const int fd = results == Results::kStandardError ? STDERR_FILENO : STDOUT_FILENO;
  std::ostream& out = results == Results::kStandardError ? std::cerr : std::cout;
  bool failed = false;
  std::unique_ptr<benchmark::BenchmarkReporter> reporter;
  if (options.format == "json") {
    reporter = std::make_unique<FailureNoting<benchmark::JSONReporter>>(&failed);
  } else if (options.format == "csv") {
    // Deprecated in the library, which still offers it as --benchmark_format=csv.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reporter = std::make_unique<FailureNoting<benchmark::CSVReporter>>(&failed);
#pragma GCC diagnostic pop
  } else {
    int opts = ConsoleReporter::OO_None;
    if (benchmark_main_detail::ColorOn(options, fd)) opts |= ConsoleReporter::OO_Color;
    if (options.tabular) opts |= ConsoleReporter::OO_Tabular;
    reporter =
        std::make_unique<FailureNoting<ConsoleReporter>>(&failed, static_cast<ConsoleReporter::OutputOptions>(opts));
  }
  reporter->SetOutputStream(&out);
  reporter->SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(reporter.get());
  benchmark::Shutdown();
  if (failed) {
    const char* slash = std::strrchr(program, '/');
    std::fprintf(stderr, "%s: a case failed (its ERROR OCCURRED line says why)\n",
                 slash != nullptr ? slash + 1 : program);
    return 1;
  }
  return 0;
}

}  // namespace test_support

// main() of a program of Google benchmarks whose usage text is `usage`.
#define FE_BENCHMARK_MAIN(usage)                                                                      \
  int main(int argc, char** argv) {                                                                   \
    if (const auto status = ::test_support::InitializeBenchmarks(&argc, argv, usage)) return *status; \
    return ::test_support::RunBenchmarks(argv[0]);                                                    \
  }

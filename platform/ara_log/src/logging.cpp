#include "ara/log/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "ara/log/sink.h"
#include "console_lines/line_queue.h"
#include "log_output.h"

namespace ara::log {
namespace {

struct Settings {
  std::string app_id = "----";
  std::string description;
  LogLevel level = LogLevel::kVerbose;
  LogMode mode = LogMode::kConsole;
  std::string directory;
  std::FILE* file = nullptr;  // open while file mode is on
};

// Leaked on purpose: loggers are used from static destructors and detached threads until exit.
struct State {
  std::mutex output_mutex;  // guards settings, sink and every write
  Settings settings;
  LogSink sink;
  std::mutex registry_mutex;  // guards loggers
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

std::string BaseName(const char* path) {
  std::string_view p(path != nullptr ? path : "");
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string FormatLine(const Settings& s, const LogRecord& r) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d", date, static_cast<int>(now.tv_nsec / 1000000));
  std::string line;
  line.reserve(96 + r.message.size());
  line += stamp;
  line += ' ';
  line += s.app_id;
  line += ' ';
  line += r.context_id;
  line += " [";
  line += ToString(r.level);
  line += "] ";
  line += r.file;
  line += ':';
  line += std::to_string(r.line);
  line += ' ';
  line += r.function;
  line += ": ";
  line += r.message;
  line += '\n';
  return line;
}

// ARA_LOG_LEVEL ("off" to "verbose") replaces the application level a program chose, e.g. to see its debug lines.
LogLevel LevelFromEnvironment(LogLevel chosen) {
  const char* text = std::getenv("ARA_LOG_LEVEL");
  if (text == nullptr) return chosen;
  for (const LogLevel level : {LogLevel::kOff, LogLevel::kFatal, LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo,
                               LogLevel::kDebug, LogLevel::kVerbose}) {
    if (std::strcmp(text, ToString(level)) == 0) return level;
  }
  return chosen;
}

}  // namespace

const char* ToString(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::kOff: return "off";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kVerbose: return "verbose";
  }
  return "?";
}

namespace detail {

LogLevel ApplicationLevel() noexcept {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.output_mutex);
  return st.settings.level;
}

void Emit(const Logger& logger, LogLevel level, const char* file, const char* function, int line,
          const std::string& message) noexcept {
  try {
    State& st = GetState();
    LogRecord record{level, {}, logger.ContextId(), BaseName(file), function != nullptr ? function : "", line,
                     message};
    std::lock_guard<std::mutex> lock(st.output_mutex);
    record.app_id = st.settings.app_id;
    if (st.sink) {
      st.sink(record);
      return;
    }
    const std::string text = FormatLine(st.settings, record);
    const bool console = HasMode(st.settings.mode, LogMode::kConsole);
    // No remote collector exists here: remote-only output falls back to the console.
    const bool remote_fallback = HasMode(st.settings.mode, LogMode::kRemote) && !console;
    if (console || remote_fallback) {
      // Queued for the standard output's writer: a reader that stops reading never holds up the logging thread
      // (a line the full queue cannot take is dropped and counted there).
      static_cast<void>(console::Out().Write(text));
    }
    if (st.settings.file != nullptr) {
      std::fwrite(text.data(), 1, text.size(), st.settings.file);
      std::fflush(st.settings.file);
    }
  } catch (...) {
    // Logging must never throw into the caller; a line lost to an allocation failure is tolerated.
  }
}

}  // namespace detail

void InitLogging(std::string app_id, std::string app_description, LogLevel app_level, LogMode mode,
                 std::string directory) {
  State& st = GetState();
  std::FILE* opened = nullptr;
  if (HasMode(mode, LogMode::kFile)) {
    const std::string dir = directory.empty() ? std::string(".") : directory;
    const std::string path = dir + "/" + app_id + ".log";
    opened = std::fopen(path.c_str(), "a");
    if (opened == nullptr) {
      std::fprintf(stderr, "ara::log: cannot open log file %s, file output is off\n", path.c_str());
    }
  }
  std::lock_guard<std::mutex> lock(st.output_mutex);
  if (st.settings.file != nullptr) {
    std::fclose(st.settings.file);
  }
  st.settings = Settings{std::move(app_id), std::move(app_description), LevelFromEnvironment(app_level), mode,
                         std::move(directory), opened};
}

Logger& CreateLogger(std::string_view context_id, std::string_view description, LogLevel level) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.registry_mutex);
  auto it = st.loggers.find(context_id);
  if (it == st.loggers.end()) {
    it = st.loggers.emplace(std::string(context_id), std::make_unique<Logger>(context_id, description, level)).first;
  }
  return *it->second;
}

LogSink SetLogSink(LogSink sink) {
  State& st = GetState();
  std::lock_guard<std::mutex> lock(st.output_mutex);
  LogSink previous = std::move(st.sink);
  st.sink = std::move(sink);
  return previous;
}

}  // namespace ara::log

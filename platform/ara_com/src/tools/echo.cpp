// cm_echo: prints every sample of one event of a service as one JSON line, and at its end one line on standard
// error with what it received and missed.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "ara/com/runtime.h"
#include "ara/com/tools/service_catalog.h"
#include "arguments.h"

namespace ara::com::tools {
namespace {

constexpr const char* kEchoUsage =
    "usage: cm_echo <Service> [--instance ID] [--event ID|NAME] [--count N] [--timeout S] [--full]\n"
    "       cm_echo -h | --help\n"
    "  Subscribes to one event (default: the first) of every offered instance of the service, or of\n"
    "  instance ID only, and prints each sample as one JSON line (long arrays summarised; --full\n"
    "  prints them whole). Exits 0 after N samples; 2 when the time-out passes first (without\n"
    "  --count: when it passes before any sample), with a line saying so; 1 on a usage error; 3 without\n"
    "  middleware. SIGINT or SIGTERM ends it as the time-out does. Once samples came, a line on\n"
    "  standard error gives the samples received and those missed, per instance.\n";

constexpr std::size_t kReaderDepth = 32;

class Echo {
 public:
  Echo(const ServiceEntry& service, const EventCodec& codec, fields::JsonOptions options)
      : service_(service),
        codec_(codec),
        options_(options),
        started_ns_(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()) {}

  // Called from main or from the offer watch's thread, one call at a time.
  bool Subscribe(const std::string& instance) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (readers_.count(instance) != 0) return true;
    }
    // There since the start: a provider that appeared later is counted from its first sample.
    transport::EventEndpoint endpoint{service_.service->ServiceId(), instance, codec_.event->id, kReaderDepth,
                                      started_ns_};
    auto created = internal::Runtime::Instance().Transport().CreateReader(endpoint, [this] { Wake(); });
    if (!created.value) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readers_[instance] = std::move(created.value);
      pending_ = true;
    }
    cv_.notify_all();
    return true;
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Ends Run as the deadline does. Any thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Whether Stop was called.
  bool Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // Prints samples until count were printed (0: no limit), the deadline passed or Stop was called.
  std::size_t Run(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::size_t printed = 0;
    while (count == 0 || printed < count) {
      std::vector<std::pair<std::string, transport::EventReader*>> readers;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return pending_ || stopped_; }) || stopped_) break;
        pending_ = false;
        for (auto& entry : readers_) readers.emplace_back(entry.first, entry.second.get());
      }
      // Taken without the lock: the readers' data callbacks take it.
      bool more = false;
      for (auto& [instance, reader] : readers) {
        const std::size_t want = count == 0 ? kReaderDepth : std::min(kReaderDepth, count - printed);
        if (want == 0) break;
        const std::size_t taken = reader->Take(want, [&, id = instance](const std::uint8_t* data, std::size_t size) {
          std::string line;
          std::string error;
          if (!codec_.to_json(data, size, options_, &line, &error)) {
            std::cerr << "cm_echo: undecodable sample of " << size << " bytes from instance " << id << ": "
                      << error << "\n";
            return;
          }
          std::cout << line << "\n" << std::flush;
          ++printed;
        });
        more = more || taken == want;
      }
      if (more) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
      }
    }
    return printed;
  }

  // "cm_echo: received 51 samples, missed 49 (instance 3: 49)": what the readers took (printed or undecodable) and
  // what they missed, by instance with misses, then ", 2 foreign samples refused" when some were; empty when nothing
  // came.
  std::string Summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    std::uint64_t foreign = 0;
    std::ostringstream by_instance;
    for (const auto& [instance, reader] : readers_) {
      const transport::MissedSamples samples = reader->Missed();
      for (const auto& writer : samples.by_writer) received += writer.received;
      missed += samples.total;
      foreign += samples.foreign;
      if (samples.total > 0) {
        by_instance << (by_instance.tellp() > 0 ? ", " : "") << "instance " << instance << ": " << samples.total;
      }
    }
    if (received == 0 && missed == 0 && foreign == 0) return {};
    std::ostringstream line;
    line << "cm_echo: received " << received << " samples";
    if (missed > 0) line << ", missed " << missed << " (" << by_instance.str() << ")";
    if (foreign > 0) line << ", " << foreign << " foreign " << (foreign == 1 ? "sample" : "samples") << " refused";
    return line.str();
  }

 private:
  const ServiceEntry& service_;
  const EventCodec& codec_;
  const fields::JsonOptions options_;
  const std::int64_t started_ns_;  // system clock
  std::mutex mutex_;               // guards readers_, pending_, stopped_
  std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<transport::EventReader>> readers_;
  bool pending_ = false;
  bool stopped_ = false;
};

// SIGINT and SIGTERM, blocked in every thread started after it, are taken by a thread of its own, which stops the
// echo. Destroying it ends that thread.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  ~StopOnSignals() {
    if (!thread_.joinable()) return;
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // blocked: it waits for the sigwait below
    thread_.join();
  }
  void Start(Echo& echo) {
    thread_ = std::thread([this, &echo] {
      int signal_number = 0;
      sigwait(&signals_, &signal_number);
      if (!done_) echo.Stop();
    });
  }

 private:
  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int RunEcho(const std::vector<ServiceEntry>& catalog, int argc, const char* const* argv) {
  if (AsksForHelp(argc, argv)) {
    std::cout << kEchoUsage;
    return 0;
  }
  Arguments args;
  std::string error;
  if (!args.Parse(argc, argv, {"--instance", "--event", "--count", "--timeout"}, {"--full"}, &error) ||
      args.Positional().size() != 1) {
    std::cerr << "cm_echo: " << (error.empty() ? "one service name expected" : error) << "\n" << kEchoUsage;
    return 1;
  }
  const ServiceEntry* service = FindService(catalog, args.Positional()[0]);
  if (service == nullptr) {
    std::cerr << "cm_echo: unknown service " << args.Positional()[0] << "; known:";
    for (const auto& entry : catalog) std::cerr << " " << entry.service->name;
    std::cerr << "\n";
    return 1;
  }
  const EventCodec* codec = FindEvent(*service, args.Value("--event"));
  if (codec == nullptr) {
    std::cerr << "cm_echo: " << service->service->name << " has no event " << args.Value("--event") << "\n";
    return 1;
  }
  long long count = 0;
  long long timeout_s = 0;
  if (!args.Integer("--count", 1, 1LL << 40, 0, &count) || !args.Integer("--timeout", 1, 1LL << 31, 0, &timeout_s)) {
    std::cerr << "cm_echo: --count and --timeout take a positive integer\n" << kEchoUsage;
    return 1;
  }
  const std::string instance = args.Value("--instance");
  if (args.Has("--instance") && !internal::IsValidInstanceId(instance)) {
    std::cerr << "cm_echo: instance ids are letters, digits and '_'\n";
    return 1;
  }

  fields::JsonOptions options;
  if (!args.Has("--full")) {
    options.max_elements = 16;
    options.summary_elements = 3;
  }
  // Before the middleware starts its threads, so that they leave the signals to the one that waits for them.
  StopOnSignals signals;
  Echo echo(*service, *codec, options);
  signals.Start(echo);
  auto& transport = internal::Runtime::Instance().Transport();
  std::unique_ptr<transport::OfferWatch> watch;
  if (!instance.empty()) {
    if (!echo.Subscribe(instance)) return 3;
  } else {
    auto created = transport.WatchOffers(service->service->ServiceId(), [&echo](const std::vector<std::string>& ids) {
      for (const std::string& id : ids) echo.Subscribe(id);
    });
    if (!created.value) return 3;
    watch = std::move(created.value);
  }
  const auto deadline = timeout_s == 0 ? std::chrono::steady_clock::time_point::max()
                                       : std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  const std::size_t printed = echo.Run(static_cast<std::size_t>(count), deadline);
  watch.reset();
  if (const std::string summary = echo.Summary(); !summary.empty()) std::cerr << summary << std::endl;
  const bool complete = count != 0 ? printed >= static_cast<std::size_t>(count) : printed > 0;
  if (!complete) {
    if (echo.Stopped()) {
      std::cerr << "cm_echo: stopped by a signal: " << printed;
    } else {
      std::cerr << "cm_echo: timed out after " << timeout_s << " s: " << printed;
    }
    if (count != 0) std::cerr << " of " << count;
    std::cerr << " samples of " << service->service->name << " event " << codec->event->name
              << (instance.empty() ? std::string() : " instance " + instance) << "\n";
    return 2;
  }
  return 0;
}

}  // namespace ara::com::tools

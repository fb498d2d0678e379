// cm_send: offers a service and sends samples of one event built from JSON.
#include <chrono>
#include <iostream>
#include <thread>

#include "arguments.h"
#include "ara/com/runtime.h"
#include "ara/com/tools/service_catalog.h"

namespace ara::com::tools {
namespace {

constexpr const char* kSendUsage =
    "usage: cm_send <Service> --event ID|NAME [--instance ID] --json TEXT [--count N] [--period-ms P]\n"
    "               [--wait-ms W]\n"
    "       cm_send -h | --help\n"
    "  Offers instance ID (default 1) of the service and sends N samples (default 1), one every P ms\n"
    "  (default 100), each built from the JSON object TEXT (absent members are 0 or empty). Waits up\n"
    "  to W ms (default 5000) for a subscriber before the first sample and for the subscribers'\n"
    "  acknowledgements after the last. Exits 0 when all were sent, 1 on a usage or JSON error, 2 when\n"
    "  no subscriber appeared, 3 without middleware, 4 when a send failed.\n";

}  // namespace

// Every argument, the JSON included, is checked before the runtime is touched, so a usage error
// returns 1 even on a machine without middleware.
int RunSend(const std::vector<ServiceEntry>& catalog, int argc, const char* const* argv) {
  if (AsksForHelp(argc, argv)) {
    std::cout << kSendUsage;
    return 0;
  }
  Arguments args;
  std::string error;
  // Parse fills error only when it fails; when it succeeds but a needed argument is absent, error
  // is still empty and the general text is printed instead.
  if (!args.Parse(argc, argv, {"--event", "--instance", "--json", "--count", "--period-ms", "--wait-ms"}, {},
                  &error) ||
      args.Positional().size() != 1 || !args.Has("--event") || !args.Has("--json")) {
    std::cerr << "cm_send: " << (error.empty() ? "a service, --event and --json are needed" : error) << "\n"
              << kSendUsage;
    return 1;
  }
  const ServiceEntry* service = FindService(catalog, args.Positional()[0]);
  if (service == nullptr) {
    std::cerr << "cm_send: unknown service " << args.Positional()[0] << "\n";
    return 1;
  }
  // Has accepts an option whose value is empty, so --event "" gets this far and FindEvent picks
  // the service's first event.
  const EventCodec* codec = FindEvent(*service, args.Value("--event"));
  if (codec == nullptr) {
    std::cerr << "cm_send: " << service->service->name << " has no event " << args.Value("--event") << "\n";
    return 1;
  }
  const std::string instance = args.Value("--instance", internal::kDefaultProvidedInstance);
  if (!internal::IsValidInstanceId(instance)) {
    std::cerr << "cm_send: instance ids are letters, digits and '_'\n";
    return 1;
  }
  long long count = 0;
  long long period_ms = 0;
  long long wait_ms = 0;
  // A count of 0 is refused, while a period of 0 sends without pause and a wait of 0 looks for a
  // subscriber just once. The upper limit of 3600000 ms keeps wait_ms within int for the cast at
  // the end.
  if (!args.Integer("--count", 1, 1LL << 40, 1, &count) || !args.Integer("--period-ms", 0, 3600000, 100, &period_ms) ||
      !args.Integer("--wait-ms", 0, 3600000, 5000, &wait_ms)) {
    std::cerr << "cm_send: --count, --period-ms and --wait-ms take integers\n" << kSendUsage;
    return 1;
  }
  Json::Value json;
  if (!fields::ParseJson(args.Value("--json"), json, &error)) {
    std::cerr << "cm_send: --json is not JSON: " << error << "\n";
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  // Encoded once, ahead of the loop: all count samples carry these same bytes.
  if (!codec->from_json(json, &bytes, &error)) {
    std::cerr << "cm_send: --json does not fit " << codec->event->type_name << ": " << error << "\n";
    return 1;
  }

  auto& transport = internal::Runtime::Instance().Transport();
  const std::string service_id = service->service->ServiceId();
  // The writer is created before the offer is made, so a consumer that reacts to the offer finds
  // the event's writer already there.
  auto writer = transport.CreateWriter({service_id, instance, codec->event->id, transport::kProviderWriterDepth});
  if (!writer.value) return 3;
  auto offer = transport.Offer(service_id, instance);
  if (!offer.value) return 3;

  // One matched reader is enough to end the wait; the others may still be connecting when the
  // first sample goes out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (writer.value->MatchedReaders() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends at the deadline, so the readers are counted again to tell the two endings
  // apart; one that matched during the last sleep still counts.
  if (writer.value->MatchedReaders() == 0) {
    std::cerr << "cm_send: no subscriber of " << service->service->name << "." << codec->event->name << " instance "
              << instance << " within " << wait_ms << " ms\n";
    return 2;
  }
  // Send times are steps from one start, not pauses after each write, so the time spent in Write
  // does not add up: with a period of 100 the third sample is due 200 ms after the first. After a
  // slow write, sleep_until returns at once until the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  for (long long i = 0; i < count; ++i) {
    if (i > 0) {
      next += std::chrono::milliseconds(period_ms);
      std::this_thread::sleep_until(next);
    }
    const transport::TransportErrc result = writer.value->Write(bytes.data(), bytes.size());
    if (result != transport::TransportErrc::kOk) {
      std::cerr << "cm_send: sample " << i + 1 << " not sent: " << transport::ToString(result) << "\n";
      return 4;
    }
  }
  // Waits while writer and offer are still held, since returning destroys both. A time-out here
  // only prints a line: the samples were all written, so the exit status stays 0.
  if (writer.value->WaitForAcknowledgments(static_cast<int>(wait_ms)) != transport::TransportErrc::kOk) {
    std::cerr << "cm_send: not every subscriber acknowledged within " << wait_ms << " ms\n";
  }
  return 0;
}

}  // namespace ara::com::tools

#include "korva/lidar/lidar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korva/lidar/clock.h"
#include "korva/lidar/pcap_source.h"
#include "korva/lidar/sdk_logger.h"
#include "korva/lidar/socket_source.h"
#include "korva/lidar/thread_scheduling.h"

namespace korva::lidar {

namespace {
constexpr int kReceiveWaitUs = 1000;
constexpr auto kIdleSleep = std::chrono::microseconds(1000);

int OnlineProcessors(int configured) {
  if (configured > 0) return configured;
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

// Built without throwing: a client that cannot be made leaves none, and the correction comes from the file.
std::unique_ptr<KtcClient> MakeKtcClient(const InputSettings& input) {
  try {
    return std::make_unique<KtcClient>(input.device_ip_address, input.ktc_port, false, input.ktc_mode, 1,
                                       input.certificate_path, input.private_key_path, input.ca_path);
  } catch (const std::exception& error) {
    std::printf("Lidar::Init, no KTC client: %s\n", error.what());
    return nullptr;
  }
}

// Whether `path` names something other than a regular file, which is never read as a correction: a FIFO or a
// device (/dev/zero) would hold Init for good in its open or its endless read.
bool NamesNoRegularFile(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// Why `path` cannot be read as a correction file, "" when it can.
std::string CorrectionFileProblem(const std::string& path) {
  if (path.empty()) return "no path given";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}
}  // namespace

template <typename PointT>
Lidar<PointT>::Lidar(LidarOptions options)
    : options_(std::move(options)),
      udp_parser_(std::make_unique<UdpParser<PointT>>()),
      frame_(options_.frame_point_capacity, options_.frame_packet_capacity),
      raw_ring_(options_.raw_ring_capacity),
      decoded_ring_(options_.decoded_ring_capacity) {}

template <typename PointT>
Lidar<PointT>::~Lidar() {
  Shutdown();
  udp_parser_.reset();
  ktc_client_.reset();
  source_.reset();
  SdkLogger::Instance().Stop();
}

template <typename PointT>
void Lidar<PointT>::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  RequestStop();
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    StopThreadsLocked();
  }
  std::lock_guard<std::mutex> lock(source_mutex_);
  if (source_) source_->Close();  // counts what the socket still held
}

template <typename PointT>
SourceCounts Lidar<PointT>::source_counts() const {
  return source_ ? source_->Counts() : SourceCounts{};
}

template <typename PointT>
std::vector<SenderDatagrams> Lidar<PointT>::taken_by_sender() const {
  return source_ ? source_->TakenBySender() : std::vector<SenderDatagrams>{};
}

template <typename PointT>
bool Lidar<PointT>::CreateSource(const DriverSettings& settings) {
  const InputSettings& input = settings.input_settings;
  if (input.source_type == kSourceCapture) {
    source_ = options_.make_source ? options_.make_source(settings) : std::make_unique<PcapSource>(input.pcap_path);
  } else if (input.source_type == kSourceLive) {
    if (options_.make_source) {
      source_ = options_.make_source(settings);
    } else {
      // The LiDAR named in the settings is the only accepted sender unless the check is switched off.
      source_ = std::make_unique<SocketSource>(input.udp_port, input.multicast_ip_address,
                                               input.multicast_interface_address,
                                               input.check_sender ? input.device_ip_address : std::string());
    }
  }
  if (!source_) return true;
  std::lock_guard<std::mutex> lock(source_mutex_);
  // Unless the settings forbid it, a source that fails to open is opened again by its receives.
  return source_->Open() || !input.source_must_open;
}

template <typename PointT>
int Lidar<PointT>::Init(const DriverSettings& settings) {
  SdkLogger& logger = SdkLogger::Instance();
  logger.SetFileName(settings.log_path);
  logger.SetOutputMask(static_cast<std::uint8_t>(settings.log_target));
  logger.SetLevelMask(static_cast<std::uint8_t>(settings.log_level));
  logger.Start();

  const InputSettings& input = settings.input_settings;
  const DecoderSettings& decoder = settings.decoder_settings;
  rt_priority_ = EffectiveRtPriority(decoder.rt_priority);
  if (!CreateSource(settings)) return -1;  // the source said why
  if (input.source_type == kSourceLive) ktc_client_ = MakeKtcClient(input);
  receive_enabled_ = decoder.enable_udp_thread;
  parser_enabled_ = decoder.enable_parser_thread;
  SetThreadCount(decoder.thread_num);

  if (!WaitForParser(input.first_packet_timeout_ms)) return -1;

  const auto& t = decoder.transform;
  udp_parser_->SetTransform(t[0], t[1], t[2], t[3], t[4], t[5]);
  if (!LoadCorrection(input)) return -1;
  LoadFiretimes(input.firetimes_path);
  udp_parser_->SetPlaybackMode(decoder.pcap_play_synchronization, input.source_type);
  udp_parser_->SetFrameStart(true, 0, decoder.frame_start_azimuth);
  (void)udp_parser_->SetLossStatisticsOnly(decoder.loss_statistics_only);  // the parser exists: always 0
  return 0;
}

template <typename PointT>
bool Lidar<PointT>::LoadCorrection(const InputSettings& input) {
  const bool live = input.source_type == kSourceLive;
  if (!live && input.source_type != kSourceCapture && input.source_type != kSourceNone) return true;
  const std::string ktc = "KTC at " + input.device_ip_address + ":" + std::to_string(input.ktc_port);
  std::string tried;  // the sources that failed, each with its reason
  if (live) {
    if (LoadCorrectionForUdpParser() == 0 && CorrectionCoversTheDatagrams()) {
      correction_source_ = "the LiDAR over " + ktc;
      std::printf("angle correction: from %s\n", correction_source_.c_str());
      return true;
    }
    std::printf("---Failed to obtain correction file from lidar!---\n");
    tried = ktc + ": " + (ktc_failure_.empty() ? std::string("no correction loaded") : ktc_failure_) + "; ";
  }
  const std::size_t channels_before_file = udp_parser_->CorrectedChannels();
  const bool read = !NamesNoRegularFile(input.correction_file_path);
  if (read) LoadCorrectionFile(input.correction_file_path);  // a missing file: its open fails with its line
  const std::string file_problem = CorrectionFileProblem(input.correction_file_path);
  if (read && file_problem.empty() && CorrectionCoversTheDatagrams()) {
    correction_source_ = "the file " + input.correction_file_path;
    std::printf("angle correction: from %s%s%s%s\n", correction_source_.c_str(), live ? " (" : "",
                live ? tried.substr(0, tried.size() - 2).c_str() : "", live ? ")" : "");
    return true;
  }
  correction_source_ = "none";
  const std::string& model = udp_parser_->lidar_model();
  // A correction of too few channels held now is the file's unless it is the one KTC left.
  const std::size_t channels = udp_parser_->CorrectedChannels();
  const std::string file_failure = !file_problem.empty()                                 ? file_problem
                                   : channels != 0 && channels != channels_before_file ? TooFewChannels(channels)
                                                                                       : "no correction the " + model +
                                                                                             " parser takes";
  tried += "the file " + input.correction_file_path + ": " + file_failure;
  // No layout has angles of its own to fall back on: without a correction every point is off its direction.
  if (input.correction_required) {
    std::printf("no angle correction for the %s points: %s\n", model.c_str(), tried.c_str());
    return false;
  }
  std::printf("angle correction: none, the %s points are computed without one (%s)\n", model.c_str(), tried.c_str());
  return true;
}

template <typename PointT>
bool Lidar<PointT>::CorrectionCoversTheDatagrams() const {
  const std::size_t channels = udp_parser_->CorrectedChannels();
  return channels != 0 && channels >= first_channels_;
}

template <typename PointT>
std::string Lidar<PointT>::TooFewChannels(std::size_t channels) const {
  return "a correction of " + std::to_string(channels) + " channels, the " + udp_parser_->lidar_model() +
         " datagrams have " + std::to_string(first_channels_);
}

template <typename PointT>
void Lidar<PointT>::LoadFiretimes(const std::string& path) {
  LoadFiretimesFile(path);
  GeneralParser<PointT>& parser = *udp_parser_->parser();
  const std::size_t lasers = parser.FiretimeLasers();
  if (!parser.firetimes_loaded() || lasers >= first_channels_) return;
  parser.DisableFiretimes();
  std::printf("firetimes: none, the file %s describes %zu lasers, the %s datagrams have %zu\n", path.c_str(), lasers,
              udp_parser_->lidar_model().c_str(), first_channels_);
}

template <typename PointT>
void Lidar<PointT>::PrintFirstPacketNotice() {
  std::string where;
  std::string senders;
  SourceCounts now;
  {
    std::lock_guard<std::mutex> lock(source_mutex_);
    if (source_) {
      where = source_->Description();
      senders = source_->TakeRefusedSenders();
      now = source_->Counts();
    }
  }
  const std::uint64_t unrecognised = unrecognised_before_layout_.load();
  const std::uint64_t length_512 = dropped_datagrams_.load();
  const std::uint64_t refused = refused_while_choosing_.load();
  const std::uint64_t other_layout = other_layout_while_choosing_.load();
  const SourceCounts& before = noticed_source_counts_;
  std::string text;
  const auto add = [&text](std::uint64_t count, const std::string& what) {
    if (count == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + what;
  };
  add(now.foreign_sender - before.foreign_sender, "from other senders: " + senders);
  add(unrecognised - noticed_unrecognised_, "of no known layout");
  add(now.empty - before.empty, "empty");
  add(now.oversize - before.oversize, "longer than 1500 bytes");
  add(length_512 - noticed_512_, "of 512 bytes");
  add(now.kernel_drops - before.kernel_drops, "dropped by the kernel");
  add(refused - noticed_refused_, "refused by the layout's decode");
  add(other_layout - noticed_other_layout_, "of another layout");
  noticed_source_counts_ = now;
  noticed_unrecognised_ = unrecognised;
  noticed_512_ = length_512;
  noticed_refused_ = refused;
  noticed_other_layout_ = other_layout;
  std::printf("waiting for first LiDAR packet%s%s; since the last notice: %s\n", where.empty() ? "" : " on ",
              where.c_str(), text.empty() ? "nothing received" : ("datagrams refused: " + text).c_str());
  first_packet_notices_.fetch_add(1);
}

template <typename PointT>
bool Lidar<PointT>::WaitForParser(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next_notice = start + options_.first_packet_notice;
  UdpPacket pkt;
  auto decoded = std::make_unique<LidarDecodedPacket>();
  bool channels_known = false;
  while (udp_parser_->parser() == nullptr || !channels_known) {
    if (StopRequested()) {
      std::printf("Lidar::Init: stopped while waiting for first LiDAR packet\n");
      return false;
    }
    const auto now = Clock::now();
    if (timeout_ms != 0 && now - start >= std::chrono::milliseconds(timeout_ms)) {
      std::printf("Lidar::Init: no LiDAR packet recognised within %u ms\n", timeout_ms);
      return false;
    }
    if (now >= next_notice) {
      PrintFirstPacketNotice();
      next_notice += options_.first_packet_notice;
    }
    if (PopRawPacket(pkt) != 0) continue;
    if (udp_parser_->parser() != nullptr) {
      // The layout is chosen, but its first datagram did not decode: what a correction must describe comes
      // from the first one that does, decoded on a parser of its own; the processing loop then takes it as the
      // first datagram of its stream (capture pacing is not set up yet).
      if (pkt.is_timeout != 0) continue;
      const int decode = udp_parser_->Probe(*decoded, pkt);
      if (decode == 0) {
        first_channels_ = decoded->laser_num;
        first_points_ = decoded->points_num;
        channels_known = true;
        replay_ = pkt;
        replay_pending_ = true;
      } else {
        (decode == kDecodeOtherLayout ? other_layout_while_choosing_ : refused_while_choosing_).fetch_add(1);
      }
      continue;
    }
    (void)DecodePacket(*decoded, pkt);  // selects the parser, or not
    if (pkt.is_timeout != 0) continue;  // a marker is no datagram
    if (udp_parser_->parser() != nullptr) {
      layout_choices_.fetch_add(1);
      // What a correction must describe: the channels of this datagram as its layout decodes it. Decoded by the
      // parser itself: its state is then the one the next datagram would have found after this one.
      GeneralParser<PointT>& parser = *udp_parser_->parser();
      if (parser.DecodePacket(*decoded, pkt) == 0) {
        first_channels_ = decoded->laser_num;
        first_points_ = decoded->points_num;
        channels_known = true;
      }
    } else {
      unrecognised_before_layout_.fetch_add(1);
    }
  }
  return true;
}

template <typename PointT>
void Lidar<PointT>::SetThreadCount(int n) {
  n = std::max(1, std::min(n, OnlineProcessors(options_.processors) - 2));
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (StopRequested() || n == thread_num_.load()) return;
  StopThreadsLocked();
  running_ = true;
  if (n > 1) {
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) worker->thread = std::thread(&Lidar::ParseWorker, this, std::ref(*worker));
  }
  thread_num_ = n;
  receive_thread_ = std::thread(&Lidar::ReceiveLoop, this);
  parser_thread_ = std::thread(&Lidar::ParserLoop, this);
}

template <typename PointT>
void Lidar<PointT>::StopThreadsLocked() {
  running_ = false;
  raw_ring_.Stop();  // a receive thread waiting for room gives up its packet
  WakeWorkers();
  if (receive_thread_.joinable()) receive_thread_.join();
  if (parser_thread_.joinable()) parser_thread_.join();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
    // Packets left in a list are never computed: count them done, so no frame waits for them.
    for (std::size_t i = 0; i < worker->list.size(); ++i) MarkDone();
  }
  workers_.clear();
  if (!StopRequested()) raw_ring_.Resume();
}

template <typename PointT>
void Lidar<PointT>::RequestStop() {
  if (stop_requested_.exchange(true)) return;
  raw_ring_.Stop();
  decoded_ring_.Stop();
  {
    std::lock_guard<std::mutex> lock(completion_mutex_);
  }
  completed_.notify_all();
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  WakeWorkers();
}

template <typename PointT>
void Lidar<PointT>::WakeWorkers() {
  for (auto& worker : workers_) {
    { std::lock_guard<std::mutex> lock(worker->mutex); }
    worker->ready.notify_all();
  }
}

template <typename PointT>
void Lidar<PointT>::ReceiveLoop() {
  if (!receive_enabled_) return;
  std::printf("Lidar::Recieve Udp Thread start to run\n");
  ApplyThreadPriority(rt_priority_);
  const MicrosClock clock = options_.clock ? options_.clock : MicrosClock(GetMonotonicMicros64);
  UdpPacket pkt;
  while (Running()) {
    if (!source_) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    pkt.Reset();
    int result = 0;
    bool live = false;
    std::int64_t asked_at_us = 0;  // before the read: what arrived until then, the read finds
    {
      std::lock_guard<std::mutex> lock(source_mutex_);
      asked_at_us = clock();
      result = source_->Receive(pkt, kUdpPacketBufferSize, 0, kReceiveWaitUs);
      live = source_->IsLive();
    }
    if (result == kDroppedDatagramLength) {
      dropped_datagrams_.fetch_add(1);
      continue;
    }
    if (result > 0) {
      pkt.packet_len = static_cast<std::uint16_t>(result);
      if (!raw_ring_.push(pkt)) {  // stopped while waiting for room
        unpushed_at_stop_.fetch_add(1);
        break;
      }
      raw_datagrams_pushed_.fetch_add(1);
      if (result != kFaultMessageLength) {
        timeout_marked_ = false;
        taken_at_us_ = clock();
      }
      continue;
    }
    // No datagram: the wait ran out with nothing at all, or the LiDAR sent none for a silence's length (the
    // source may have refused other senders' datagrams meanwhile): a read that began a silence's length after
    // the last datagram taken found none (this thread held up after the read tells nothing). One marker until
    // the next datagram; its buffer still holds the last datagram's bytes.
    const bool silent = result == kReceiveTimeout || (result == kReceiveNothing && live && taken_at_us_ >= 0 &&
                                                      asked_at_us - taken_at_us_ >= kSilenceUs);
    if (silent && !timeout_marked_) {
      pkt.is_timeout = 1;
      pkt.packet_len = kTimeoutMarkerLength;
      if (!raw_ring_.push(pkt)) break;
      timeout_marked_ = true;
      timeout_markers_.fetch_add(1);
    }
    if (result == kReceiveNothing) std::this_thread::sleep_for(kIdleSleep);
    // kReceiveSkipped: a capture record without a datagram, or a socket read that dropped many datagrams and may
    // have more (the LiDAR's among them): ask again at once.
  }
}

template <typename PointT>
void Lidar<PointT>::ParserLoop() {
  if (!parser_enabled_) return;
  std::printf("Lidar::ParserThread start to run\n");
  ApplyThreadPriority(rt_priority_);
  auto pkt = std::make_unique<LidarDecodedPacket>();
  std::size_t counter = 0;
  while (Running()) {
    if (!decoded_ring_.pop(*pkt)) continue;
    if (workers_.empty()) {
      Compute(*pkt);
      continue;
    }
    Worker& worker = *workers_[counter % workers_.size()];
    ++counter;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.list.push_back(*pkt);
      if (worker.list.size() > options_.worker_list_capacity) {
        worker.list.pop_front();
        dropped = true;
      }
    }
    worker.ready.notify_one();
    if (dropped) {
      worker_list_drops_.fetch_add(1);
      frame_worker_list_drops_.fetch_add(1);
      MarkDone();  // its points are never written; the frame does not wait for them
    }
  }
}

template <typename PointT>
void Lidar<PointT>::ParseWorker(Worker& worker) {
  ApplyThreadPriority(rt_priority_);
  if (!parser_enabled_) return;
  auto pkt = std::make_unique<LidarDecodedPacket>();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(worker.mutex);
      worker.ready.wait(lock, [&] { return !worker.list.empty() || !Running(); });
      if (!Running()) return;
      *pkt = worker.list.front();
      worker.list.pop_front();
    }
    Compute(*pkt);  // outside the lock: the parser thread keeps dealing meanwhile
  }
}

template <typename PointT>
void Lidar<PointT>::Compute(const LidarDecodedPacket& pkt) {
  if (options_.before_compute) options_.before_compute(pkt);
  (void)udp_parser_->ComputePoints(frame_, pkt);  // a refused packet writes nothing and is done all the same
  MarkDone();
}

template <typename PointT>
void Lidar<PointT>::MarkDone() {
  const std::int64_t done = done_.fetch_add(1) + 1;
  if (done == awaited_.load()) {
    { std::lock_guard<std::mutex> lock(completion_mutex_); }
    completed_.notify_all();
  }
}

template <typename PointT>
void Lidar<PointT>::BeginFrame() {
  frame_.Reset();
  awaited_ = -1;
  done_ = 0;
  frame_worker_list_drops_ = 0;
}

template <typename PointT>
bool Lidar<PointT>::WaitForComputed(std::int32_t queued) {
  awaited_ = queued;
  std::unique_lock<std::mutex> lock(completion_mutex_);
  completed_.wait(lock, [&] { return done_.load() >= queued || StopRequested(); });
  return done_.load() >= queued;
}

template <typename PointT>
int Lidar<PointT>::DecodePacket(LidarDecodedPacket& out, const UdpPacket& pkt) {
  return udp_parser_->DecodePacket(out, pkt);
}

template <typename PointT>
int Lidar<PointT>::PopRawPacket(UdpPacket& pkt) {
  if (replay_pending_) {
    // Taken out of the ring (and counted) by Init's wait already.
    pkt = replay_;
    replay_pending_ = false;
    return 0;
  }
  if (!raw_ring_.pop(pkt)) return -1;
  if (pkt.is_timeout == 0) raw_datagrams_popped_.fetch_add(1);
  return 0;
}

template <typename PointT>
int Lidar<PointT>::PushDecodedPacket(const LidarDecodedPacket& pkt) {
  return decoded_ring_.push(pkt) ? 0 : -1;
}

template <typename PointT>
int Lidar<PointT>::LoadCorrectionForUdpParser() {
  std::vector<std::uint8_t> reply;
  if (!ktc_client_ || ktc_client_->GetCorrectionInfo(reply) != 0) {
    ktc_failure_ = !ktc_client_                          ? std::string("no KTC client")
                   : ktc_client_->last_failure().empty() ? std::string("the query failed")
                                                         : ktc_client_->last_failure();
    std::printf("LoadCorrectionForUdpParser: get correction info fail\n");
    return -1;
  }
  const int result = udp_parser_->LoadCorrectionString(reply.data(), reply.size());
  const std::size_t channels = udp_parser_->CorrectedChannels();
  if (result != 0 || channels == 0) {
    ktc_failure_ = "a reply of " + std::to_string(reply.size()) + " bytes that is no correction the " +
                   udp_parser_->lidar_model() + " parser takes";
  } else if (!CorrectionCoversTheDatagrams()) {
    ktc_failure_ = TooFewChannels(channels);
  } else {
    ktc_failure_.clear();
  }
  return result;
}

template <typename PointT>
void Lidar<PointT>::LoadCorrectionFile(const std::string& path) {
  udp_parser_->LoadCorrectionFile(path);
}

template <typename PointT>
void Lidar<PointT>::LoadFiretimesFile(const std::string& path) {
  udp_parser_->LoadFiretimesFile(path);
}

template <typename PointT>
int Lidar<PointT>::SetReceiveBufferSize(std::uint32_t size) {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return source_ ? source_->SetReceiveBufferSize(size) : -1;
}

template <typename PointT>
std::size_t Lidar<PointT>::worker_count() const {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return workers_.size();
}

template class Lidar<LidarPointXYZIRT>;

}  // namespace korva::lidar

#include "camera_parking/camera_parking.h"

#include <algorithm>
#include <cassert>
#include <sstream>
#include <string>
#include <utility>

#include "ara/log/logging.h"
#include "camera_parking/cam_preprocess.h"
#include "camera_parking/camera_table.h"
#include "camera_parking/scope_timer.h"
#include "field_codec/mbuf_plane.h"
#include "plat/camera/camera.h"

namespace camera_parking {
namespace {

using ap::cm::PublishResult;

constexpr const char* kFrameId = "plat_camera_instance_71";

// A camera's ring of buffers holds the frames in flight (the one in the worker among them, or one more when it
// was turned away at the in-flight limit), the newest frame waiting in the slot, and at least one more for the
// camera to write its next frame into.
static_assert(FramesInFlight::kCapacity + 3 <= plat::camera::kRingSize,
              "the camera ring cannot hold the frames in flight besides the slot's and the next one");

bool IsKeyPicture(const mpe_venc_stream& stream) {
  const std::uint32_t type = stream.packs[0].picture_type;
  return type == MPE_VENC_PICTURE_IDR || type == MPE_VENC_PICTURE_I;
}

// The frame's H.265 bytes: every pack's valid bytes in order (with one stream buffer, the one pack). The packs'
// offsets were checked against their lengths by the encoder step.
void CopyStream(const mpe_venc_stream& stream, std::vector<std::uint8_t>* data) {
  data->clear();
  for (std::uint32_t i = 0; i < stream.pack_count; ++i) {
    const mpe_venc_pack& pack = stream.packs[i];
    data->insert(data->end(), pack.address + pack.offset, pack.address + pack.length);
  }
}

// The number every line gives a camera slot's camera: its id.
unsigned CameraId(std::uint8_t slot) { return slot + static_cast<unsigned>(kFirstCameraId); }

std::string Hex(std::int32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

}  // namespace

RavuzaDeroviz::RavuzaDeroviz(PipelineFactory factory)
    : logger_(ara::log::CreateLogger("C_P", "Torvane Ravuza Deroviz Module", ara::log::LogLevel::kDebug)),
      factory_(std::move(factory)),
      camera_table_(CameraTable()) {
  assert(factory_ && "RavuzaDeroviz needs a pipeline factory");
}

RavuzaDeroviz::~RavuzaDeroviz() {
  stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  hardware_.reset();
}

bool RavuzaDeroviz::run(const boost::property_tree::ptree& tree) {
  const std::vector<ConfigError> errors = CheckCameraConfig(tree, camera_table_, &settings_);
  if (!errors.empty()) {
    for (const ConfigError& error : errors) logger_.LogFatal() << "Configuration error: " << ToString(error);
    return false;
  }
  config_ = tree;
  frame_counters_.fill(0);
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (stopping_) return true;
    // A camera that cannot open ends the start before anything is offered; its frames wait for the reader,
    // which starts once both services are offered.
    camera_pool_ = std::make_shared<camera_sdk::CameraPool>();
    hardware_ = std::make_unique<camera_sdk::CameraHardware>(camera_pool_, static_cast<std::uint8_t>(kFirstCameraId));
    if (!hardware_->open(camera_table_)) return false;  // its fatal line said which camera and why
    // A camera without its buffer pool could send no picture: that too ends the start.
    for (std::size_t i = 0; i < kCameraCount; ++i) {
      const std::uint64_t bytes =
          std::uint64_t{settings_[i].outputImageWidth} * settings_[i].outputImageHeight * 3;  // one BGR picture
      mbuf_modules_[i].init(true, kMbufBlocks, static_cast<std::uint32_t>(bytes));
      if (mbuf_modules_[i].pool() == nullptr) {
        logger_.LogFatal() << "Cannot start: camera " << (i + kFirstCameraId) << " has no memory-buffer pool of "
                           << kMbufBlocks << " buffers of " << bytes << " bytes (the line above says why)";
        hardware_->stop();
        return false;
      }
    }
    providers_ = std::make_unique<ParkingCameraProviders>(logger_);
    if (const std::string& error = providers_->SetUpError(); !error.empty()) {
      // No camera runs: every frame would only be counted as not offered.
      logger_.LogFatal() << "Cannot start: " << error;
      hardware_->stop();
      return false;
    }
  }
  if (!waitForReaders()) return true;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (stopping_) return true;
    hardware_->start();
    for (std::size_t i = 0; i < kCameraCount; ++i) {
      workers_[i] = std::thread(&RavuzaDeroviz::threadsFunction, this, static_cast<std::uint8_t>(i));
    }
  }
  for (std::thread& worker : workers_) worker.join();
  logger_.LogInfo() << "Cameras and workers stopped";
  // Withdrawn (with the wait for the readers' acknowledgments) before the summary, which is the last word.
  providers_->perception.StopOffer();
  providers_->visualization.StopOffer();
  logSummary();
  return !set_up_failed_.load(std::memory_order_acquire);
}

void RavuzaDeroviz::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  stopping_ = true;
  stop_requested_.notify_all();
  if (hardware_) hardware_->stop();
  if (camera_pool_) camera_pool_->requestStop();
}

bool RavuzaDeroviz::waitForReaders() {
  if (reader_wait_.count() <= 0) return true;
  logger_.LogInfo() << "Waiting up to " << static_cast<std::int64_t>(reader_wait_.count())
                    << " ms for a reader of each service before the cameras are read";
  const auto matched = [this] {
    return providers_->visualization.GetEvent().MatchedReaders() > 0 &&
           providers_->perception.GetEvent().MatchedReaders() > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + reader_wait_;
  std::unique_lock<std::mutex> lock(lifecycle_mutex_);
  // The middleware reports matches without a notification: looked at every 10 ms.
  while (!stopping_ && !matched() && std::chrono::steady_clock::now() < deadline) {
    stop_requested_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (stopping_) return false;
  if (matched()) {
    logger_.LogInfo() << "Both services have a reader; reading the cameras";
  } else {
    logger_.LogWarn() << "No reader of both services after " << static_cast<std::int64_t>(reader_wait_.count())
                      << " ms; reading the cameras anyway";
  }
  return true;
}

void RavuzaDeroviz::logSummary() {
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    std::uint64_t discarded = 0;  // for a newer one, or still in the slot at the stop
    std::uint64_t produced = produced_[i];
    if (camera_pool_) {
      std::lock_guard<std::mutex> lock(camera_pool_->slots[i].mutex);
      const camera_sdk::CameraPool::Slot& slot = camera_pool_->slots[i];
      discarded = slot.discarded + slot.frames.size();
      produced = std::max(produced, slot.produced);
    }
    // The frames the camera produced up to the newest one fetched; those not discarded in the slot it dropped.
    const std::uint64_t dropped = produced > processed_[i] ? produced - processed_[i] : 0;
    logger_.LogInfo() << "camera " << (i + kFirstCameraId) << ": " << processed_[i] << " frames processed, "
                      << dropped << " not (" << discarded
                      << " of them discarded in the slot, for a newer one or at the stop)";
    logger_.LogInfo() << "camera " << (i + kFirstCameraId)
                      << ": H.265 images published: " << images_[i].text(processed_[i]);
    logger_.LogInfo() << "camera " << (i + kFirstCameraId)
                      << ": pictures published: " << pictures_[i].text(processed_[i]);
    if (const MbufModule::FailedReturns failed = mbuf_modules_[i].failedReturns(); failed.count != 0) {
      logger_.LogWarn() << "camera " << (i + kFirstCameraId) << ": memory buffers that did not go back to the pool: "
                        << failed.count << " of " << kMbufBlocks << " (halMbufFree result " << Hex(failed.last_result)
                        << ")";
    }
    if (const FailedStreamReturns& failed = stream_returns_[i]; failed.count != 0) {
      logger_.LogWarn() << "camera " << (i + kFirstCameraId)
                        << ": H.265 streams that did not go back to the encoder: " << failed.count
                        << " (mpe_venc_release_stream result " << Hex(failed.last_result) << ")";
    }
    if (images_[i].total() != processed_[i] || pictures_[i].total() != processed_[i]) {
      logger_.LogError() << "camera " << (i + kFirstCameraId) << ": the ledger does not balance: " << processed_[i]
                         << " frames processed, " << images_[i].total() << " with an H.265 outcome, "
                         << pictures_[i].total() << " with a picture outcome";
    }
  }
  if (providers_) {
    logger_.LogInfo() << "CameraH265Image samples: " << providers_->visualization.SentSamples() << " sent, "
                      << providers_->visualization.FailedSends() << " refused; Cam2CamPerceptionStruct samples: "
                      << providers_->perception.SentSamples() << " sent, " << providers_->perception.FailedSends()
                      << " refused"
                      << (providers_->visualization.SentWithoutReader() + providers_->perception.SentWithoutReader() > 0
                              ? "; sent while no reader was matched: " +
                                    std::to_string(providers_->visualization.SentWithoutReader()) + " CameraH265Image, " +
                                    std::to_string(providers_->perception.SentWithoutReader()) +
                                    " Cam2CamPerceptionStruct"
                              : "");
  }
}

bool RavuzaDeroviz::allWorkersReady() const noexcept {
  for (const auto& ready : worker_ready_) {
    if (!ready.load(std::memory_order_acquire)) return false;
  }
  return true;
}

void RavuzaDeroviz::threadsFunction(std::uint8_t slot) {
  gop_lengths_[slot] = settings_[slot].encoderGopNumber;
  std::unique_ptr<CameraPipeline> pipeline = factory_(*this, slot);
  if (pipeline) {
    // A camera that cannot run its pipelines ends the node: its frames would all be lost.
    const char* step = "set-up";
    int result = pipeline->init(config_, static_cast<std::uint8_t>(kFirstCameraId));
    if (result == 0) {
      step = "memory";
      result = pipeline->allocateMemory();
    }
    if (result != 0) {
      logger_.LogFatal() << "camera " << (slot + kFirstCameraId) << ": its pipelines cannot run (" << step
                         << " failed with result " << Hex(result) << "); stopping";
      set_up_failed_.store(true, std::memory_order_release);
      stop();
      return;
    }
  }
  worker_ready_[slot].store(true, std::memory_order_release);

  while (!allWorkersReady()) {
    if (stopping_) return;
    logger_.LogWarn() << "waiting for other cameras in camera " << CameraId(slot);
    std::this_thread::sleep_for(kBarrierPause);
  }

  camera_sdk::CameraPool::Slot& camera = camera_pool_->slots[slot];
  const std::string timer_name = "test" + std::to_string(CameraId(slot));
  const auto woken = [&camera] { return camera.ready || camera.stop; };
  for (;;) {
    float elapsed_ms = 0.0F;
    {
      ScopeTimer timer(timer_name, &elapsed_ms);
      plat::camera::CameraData frame;
      bool have_frame = false;
      {
        std::unique_lock<std::mutex> lock(camera.mutex);
        while (!woken()) {
          if (pipeline && pipeline->awaitsResults()) {
            // Results still to come: fetched on the worker's own time-out when no next frame comes.
            if (!camera.condition.wait_for(lock, pipeline->pollPeriod(), woken)) {
              lock.unlock();
              pipeline->poll();
              lock.lock();
            }
          } else {
            camera.condition.wait(lock, woken);
          }
        }
        if (camera.stop) break;
        // An empty list: the platform reported success without a frame.
        if (!camera.frames.empty()) {
          frame = std::move(camera.frames.back());
          have_frame = true;
        }
        camera.frames.clear();
        camera.ready = false;
      }
      // The slot is free for the reader while the frame is processed.
      if (have_frame && pipeline) {
        pipeline->runFrame(frame);
        ++processed_[slot];
        produced_[slot] = std::max(produced_[slot], frame.sequence + 1);
      }
    }
    logger_.LogDebug() << "Runtime " << timer_name << ": " << elapsed_ms << " milliseconds.";
  }
  if (pipeline) pipeline->finish();
}

void RavuzaDeroviz::pollPipelines(CamPreprocess& preprocess, std::uint8_t slot) {
  {
    std::vector<FetchedStream> streams;
    preprocess.fetchReadyStreams(&streams);
    publishImages(slot, streams);
  }
  noteStreamReturns(preprocess, slot);
}

void RavuzaDeroviz::finishPipelines(CamPreprocess& preprocess, std::uint8_t slot) {
  {
    std::vector<FetchedStream> streams;
    preprocess.fetchLeftStreams(&streams);
    publishImages(slot, streams);
  }
  noteStreamReturns(preprocess, slot);
  for (const FrameStamp& frame : preprocess.giveUpFramesInFlight()) {
    images_[slot].lost(ImageLoss::kLeftInEncoder, frame.sequence);
    logger_.LogWarn() << "camera " << CameraId(slot) << ": the H.265 stream of frame " << frame.sequence
                      << " never came from the encoder";
  }
}

void RavuzaDeroviz::publishImages(std::uint8_t slot, const std::vector<FetchedStream>& streams) {
  if (streams.empty()) return;
  std::lock_guard<std::mutex> lock(visualization_mutex_);
  for (const FetchedStream& fetched : streams) publishImage(slot, fetched);
}

void RavuzaDeroviz::publishImage(std::uint8_t slot, const FetchedStream& fetched) {
  const unsigned camera = CameraId(slot);
  const std::uint64_t number = fetched.frame.sequence;
  H265Continuity& continuity = continuity_[slot];
  // The count of encoded frames follows the encoder, whose GOP counts every stream it handed out.
  std::uint32_t& counter = frame_counters_[slot];
  const std::uint32_t gop = gop_lengths_[slot];
  const bool counted_key = gop != 0 && counter % gop == 0;
  if (counter == gop) counter = 0;
  ++counter;
  FrameLedger<ImageLoss>& ledger = images_[slot];
  if (fetched.fault != 0) {
    ledger.lost(ImageLoss::kEncoderFailed, number);
    if (continuity.lost()) {
      logger_.LogWarn() << "camera " << camera << ": the H.265 stream of frame " << number
                        << " cannot be published; withholding the camera's H.265 images until its next key frame";
    }
    return;
  }
  const mpe_venc_stream& stream = *fetched.stream;
  const bool key_frame = IsKeyPicture(stream);
  // The flag is the stream's own picture type; the count of encoded frames is kept as a cross-check.
  if (key_frame != counted_key) {
    logger_.LogWarn() << "camera " << camera << ": the stream's picture is "
                      << (key_frame ? "a key frame" : "no key frame") << " where the frame count says "
                      << (counted_key ? "key frame" : "no key frame");
  }
  const bool episode = continuity.withholding();
  if (!continuity.admit(key_frame)) {
    ledger.lost(ImageLoss::kWithheld, number);
    return;
  }
  if (episode) {
    logger_.LogInfo() << "camera " << camera << ": key frame at frame " << number
                      << ", H.265 images published again (" << continuity.withheldCount() << " withheld so far)";
  }
  EncodedImage image;
  CopyStream(stream, &image.data);
  image.header.frameId = kFrameId;
  image.header.sec = static_cast<std::int32_t>(static_cast<std::uint32_t>(fetched.frame.seconds));
  image.header.nsec = static_cast<std::int32_t>(static_cast<std::uint32_t>(fetched.frame.nanoseconds));
  providers_->visualization.data().SetImage(std::move(image), slot, key_frame);
  const auto published = providers_->visualization.PublishChecked();
  if (published != PublishResult::kSent) {
    if (published == PublishResult::kRefused) {
      ledger.lost(ImageLoss::kRefused, number);
      logger_.LogWarn() << "H.265 image of camera " << camera << " (frame " << number
                        << ") refused by the transport";
    } else {
      ledger.lost(ImageLoss::kNotOffered, number);
    }
    if (continuity.lost()) {
      logger_.LogWarn() << "camera " << camera << ": frame " << number
                        << " did not reach the receivers; withholding the camera's H.265 images until its next "
                           "key frame";
    }
    return;
  }
  ledger.published(number);
  if (fetched.late) {
    ledger.publishedLate(number);
    logger_.LogWarn() << "camera " << camera << ": H.265 image of frame " << number
                      << " published late, its stream was not out of the encoder in the frame's own step";
  } else {
    logger_.LogDebug() << "encoder pipeline completed successfully with id: " << camera;
  }
}

void RavuzaDeroviz::runPipelines(CamPreprocess& preprocess, std::uint8_t slot, const plat::camera::CameraData& frame) {
  const std::uint64_t seconds = frame.timestampSec;
  const std::uint64_t nanoseconds = frame.timestampNsec;
  const std::uint64_t number = frame.sequence;
  void* address = nullptr;
  std::uint64_t size = 0;
  // The media engines read a whole NV12 frame of the configured input size from the camera's own buffer.
  if (camera_sdk::CameraHardware::getYUVBuffer(address, size, frame) || size < preprocess.inputFrameBytes()) {
    logger_.LogError() << "get YUV buffer failed in camera " << CameraId(slot) << " with value 0x" << 1;
    images_[slot].lost(ImageLoss::kNoFrameBuffer, number);
    pictures_[slot].lost(PictureLoss::kNoFrameBuffer, number);
    return;
  }
  preprocess.currentInputAddress() = address;

  // The streams stay with the encoder's buffers until both publications of the frame are done; a frame in flight
  // keeps its camera buffer until its stream is fetched.
  std::vector<FetchedStream> streams;
  const int encoded = preprocess.runEncoderPipeline(FrameStamp{number, seconds, nanoseconds}, frame.buffer, &streams);
  publishImages(slot, streams);
  const bool own_fetched =
      std::any_of(streams.begin(), streams.end(), [](const FetchedStream& fetched) { return !fetched.late; });
  if (encoded == kEncodeTooManyInFlight) {
    images_[slot].lost(ImageLoss::kNotSentToEncoder, number);
  } else if (encoded != 0 && encoded != kEncodeStreamPending && !own_fetched) {
    images_[slot].lost(ImageLoss::kEncoderFailed, number);  // the encoder never took the frame
  }
  if (encoded != 0 && encoded != kEncodeStreamPending) logger_.LogError() << "encoder pipeline failed";

  FrameLedger<PictureLoss>& pictures = pictures_[slot];
  if (preprocess.runPreprocessPipeline(false) == 0) {
    std::lock_guard<std::mutex> lock(perception_mutex_);
    publishPicture(slot, number, seconds, nanoseconds, preprocess.bgrPicture());
  } else {
    pictures.lost(PictureLoss::kPreprocessingFailed, number);
    logger_.LogError() << "perception pipeline failed";
  }
  streams.clear();  // both publications are done: the streams go back to the encoder
  noteStreamReturns(preprocess, slot);
}

void RavuzaDeroviz::publishPicture(std::uint8_t slot, std::uint64_t number, std::uint64_t seconds,
                                   std::uint64_t nanoseconds, const mpe_vpc_pic_info& bgr) {
  const unsigned camera = CameraId(slot);
  FrameLedger<PictureLoss>& pictures = pictures_[slot];
  MbufModule& pool = mbuf_modules_[slot];
  std::uint64_t length = 0;
  Mbuf* buffer = pool.fillMbuf(bgr.picture_address, &length, bgr.picture_buffer_size);
  if (buffer == nullptr) {
    pictures.lost(PictureLoss::kNoMemoryBuffer, number);
    noteReturns(slot);
    return;
  }
  if (length != bgr.picture_buffer_size) {
    // A sample is never sent with fewer (or more) bytes than its picture.
    pool.freeMbuf(buffer);
    lostUnreadable(slot, number, "holds " + std::to_string(length) + " bytes of a " +
                                    std::to_string(bgr.picture_buffer_size) + "-byte picture");
    noteReturns(slot);
    return;
  }
  Orbis2OrbisPerception_PubDataWrapper& data = providers_->perception.data();
  data.SetFrame(buffer, slot, static_cast<std::uint32_t>(length), nanoseconds, seconds);
  // The send views the buffer once; a view the platform refuses is counted on this thread.
  const std::uint64_t unreadable_before = mbuf_plane::ThreadViewFailures().count;
  const auto published = providers_->perception.PublishChecked();
  const mbuf_plane::ViewFailures unreadable = mbuf_plane::ThreadViewFailures();
  data.SetFrame(nullptr, slot, 0, 0, 0);
  if (published == PublishResult::kSent) {
    pictures.published(number);
    if (unreadable_episode_[slot] != 0) {
      logger_.LogInfo() << "camera " << camera << ": pictures sent again at frame " << number << " ("
                        << unreadable_episode_[slot] << " not sent, their memory buffer not readable)";
      unreadable_episode_[slot] = 0;
    }
    logger_.LogDebug() << "perception pipeline completed successfully with id: " << camera;
  } else if (published == PublishResult::kRefused && unreadable.count != unreadable_before) {
    // Nothing was sent; the buffer went back to its pool with the refused sample.
    lostUnreadable(slot, number, "cannot be read (result " + Hex(unreadable.last_result) + ")");
  } else if (published == PublishResult::kRefused) {
    // Handed over all the same: the buffer is the platform's now.
    pictures.lost(PictureLoss::kRefused, number);
    logger_.LogWarn() << "perception sample of camera " << camera << " (frame " << number
                      << ") refused by the transport";
  } else {
    // Never reached Send: the buffer is still ours (a sent one belongs to the platform, even when refused).
    pool.freeMbuf(buffer);
    pictures.lost(PictureLoss::kNotOffered, number);
    logger_.LogError() << "perception sample of camera " << camera << " not sent; its buffer is back in the pool";
  }
  noteReturns(slot);
}

void RavuzaDeroviz::lostUnreadable(std::uint8_t slot, std::uint64_t number, const std::string& why) {
  pictures_[slot].lost(PictureLoss::kBufferNotReadable, number);
  if (unreadable_episode_[slot]++ == 0) {
    logger_.LogError() << "camera " << CameraId(slot) << ": picture of frame " << number
                       << " not sent: its memory buffer " << why
                       << "; pictures whose buffer is not readable are counted until one is sent again";
  }
}

void RavuzaDeroviz::noteStreamReturns(const CamPreprocess& preprocess, std::uint8_t slot) {
  const FailedStreamReturns failed = preprocess.failedStreamReturns();
  if (failed.count == stream_returns_[slot].count) return;
  if (stream_returns_[slot].count == 0) {
    logger_.LogError() << "camera " << CameraId(slot)
                       << ": the encoder did not take back the H.265 stream of a frame (mpe_venc_release_stream result "
                       << Hex(failed.last_result) << "); such streams are counted and given at the stop";
  }
  stream_returns_[slot] = failed;
}

void RavuzaDeroviz::noteReturns(std::uint8_t slot) {
  const unsigned camera = CameraId(slot);
  const MbufModule::FailedReturns failed = mbuf_modules_[slot].failedReturns();
  if (failed.count > failed_returns_[slot]) {
    if (!returns_failing_[slot]) {
      logger_.LogError() << "camera " << camera << ": a memory buffer did not go back to its pool (halMbufFree result "
                         << Hex(failed.last_result) << "); the pool is short of " << failed.count << " of its "
                         << kMbufBlocks << " blocks";
      returns_failing_[slot] = true;
    }
  } else if (returns_failing_[slot]) {
    logger_.LogInfo() << "camera " << camera << ": memory buffers go back to their pool again; the pool is short of "
                      << failed.count << " of its " << kMbufBlocks << " blocks";
    returns_failing_[slot] = false;
  }
  failed_returns_[slot] = failed.count;
}

}  // namespace camera_parking

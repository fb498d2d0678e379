/*
 * Turns the samples of two middleware services into counted, printed and optionally stored
 * records. Start makes the receive pool, opens the output files and then starts the two ports;
 * from there a port's data object fills a Received and hands it to OnH265 or OnPicture, and both
 * end in Record. Record works under mutex_ and then wakes WaitUntil, which notices new samples by
 * generation_. Pool and files have to exist before the subscriptions start, and the subscriptions
 * have to end before the pool goes.
 */
#include "camera_sink/camera_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ap-cm-wrapper/sub/SubDataWrapper.h"
#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "plat/mbuf_receive.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_proxy.h"
#include "vexa/ap/visualization/visualizationsocb_proxy.h"

namespace camera_sink {
namespace {

using VisualizationProxy = vexa::ap::visualization::proxy::VisualizationSoCBProxy;
using PerceptionProxy = vexa::ap::orbisperservice::proxy::RavuzaDerovizPerceptionServiceProxy;
template <typename T>
using ProxyEvent = ara::com::internal::proxy::event::EventAdapter<T>;

// Copies the fields into a Received, so that nothing recorded later depends on how long the
// middleware's sample lives.
class H265Data final : public ap::cm::SubDataWrapper<CameraH265Image> {
 public:
  explicit H265Data(CameraSink& sink) : sink_(sink) {}
  void OnData(Sample sample) override {
    Received received;
    received.kind = Received::Kind::kH265;
    received.camera = sample->cameraIndex;
    received.tag = sample->tag;
    received.key_frame = sample->isKeyFrame;
    received.sec = sample->header.sec;
    received.nsec = sample->header.nsec;
    received.frame_id = sample->header.frame_id;
    received.bytes = sample->data;
    sink_.OnH265(received);
  }

 private:
  CameraSink& sink_;
};

// Passes the buffer pointer along and leaves bytes empty: reading the buffer takes the sink's pool
// object, so OnPicture fills them in.
class PictureData final : public ap::cm::SubDataWrapper<perception::Cam2CamPerceptionStruct> {
 public:
  explicit PictureData(CameraSink& sink) : sink_(sink) {}
  void OnData(Sample sample) override {
    Received received;
    received.kind = Received::Kind::kPicture;
    received.camera = sample->cameraIndex;
    received.data_length = sample->dataLength;
    received.sec = sample->header.sec;
    received.nsec = sample->header.nsec;
    received.frame_id = sample->header.frame_id;
    sink_.OnPicture(std::move(received), sample->rawData);
  }

 private:
  CameraSink& sink_;
};

class H265Port final : public ap::cm::SubWrapper<VisualizationProxy, ProxyEvent<CameraH265Image>, CameraH265Image> {
 public:
  // The base is constructed before data_, so its constructor may keep the address of data_ but
  // must not use the object yet.
  H265Port(CameraSink& sink, ara::log::Logger* logger, const Options& options)
      : SubWrapper(&data_, "camera_sink/camera_sink/VisualizationRPort", logger, options.instance, options.cache_size),
        data_(sink) {}
  // Destroy has to be called here: after this body data_ is gone and GetEvent no longer resolves
  // to this class, so a later sample would reach a dead object.
  ~H265Port() override { Destroy(); }
  ProxyEvent<CameraH265Image>& GetEvent() override { return GetProxy().CameraH265Image; }

 private:
  H265Data data_;
};

class PicturePort final : public ap::cm::SubWrapper<PerceptionProxy, ProxyEvent<perception::Cam2CamPerceptionStruct>,
                                                    perception::Cam2CamPerceptionStruct> {
 public:
  PicturePort(CameraSink& sink, ara::log::Logger* logger, const Options& options)
      : SubWrapper(&data_, "camera_sink/camera_sink/PerceptionRPort", logger, options.instance, options.cache_size),
        data_(sink) {}
  ~PicturePort() override { Destroy(); }
  ProxyEvent<perception::Cam2CamPerceptionStruct>& GetEvent() override { return GetProxy().Cam2CamPerceptionStruct; }

 private:
  PictureData data_;
};

}  // namespace

// Members are destroyed in reverse order, so the picture subscription ends before the H.265 one.
struct CameraSink::Ports {
  Ports(CameraSink& sink, ara::log::Logger* logger, const Options& options)
      : h265(sink, logger, options), pictures(sink, logger, options) {}
  H265Port h265;
  PicturePort pictures;
};

// Expects the number that Record assigns. A first picture of camera 2 that came without a buffer
// ends in "bytes=0 no_buffer", while its length= still shows the sample's dataLength.
std::string Line(const Received& sample) {
  std::string line = sample.kind == Received::Kind::kH265 ? "h265" : "bgr";
  line += " camera=" + std::to_string(sample.camera) + " sample=" + std::to_string(sample.number);
  if (sample.kind == Received::Kind::kH265) {
    line += " tag=" + std::to_string(sample.tag);
  } else {
    line += " length=" + std::to_string(sample.data_length);
  }
  line +=
      " sec=" + std::to_string(sample.sec) + " nsec=" + std::to_string(sample.nsec) + " frame_id=" + sample.frame_id;
  if (sample.kind == Received::Kind::kH265) line += std::string(" key=") + (sample.key_frame ? "1" : "0");
  line += " bytes=" + std::to_string(sample.bytes.size());
  if (sample.without_buffer) line += " no_buffer";
  return line;
}

CameraSink::CameraSink(Options options, ara::log::Logger& logger) : options_(std::move(options)), logger_(logger) {}

// The ports go first, so that no handler is still using the pool or the files. The plane is then
// told to forget the pool before the receive_pool_ member itself is destroyed; without a pool
// there is nothing to take back.
CameraSink::~CameraSink() {
  ports_.reset();
  if (receive_pool_.pool() != nullptr) plat::PlatMbufReceiveInto(nullptr);
}

// Samples may arrive before this returns, as the first Init already starts a subscription. On
// failure, whatever was made so far stays until the destructor; a failed picture search leaves the
// H.265 port in place.
bool CameraSink::Start() {
  receive_pool_.init(true, options_.pool_blocks, options_.block_bytes);
  if (receive_pool_.pool() == nullptr) {
    logger_.LogError() << "camera_sink: no receive pool of " << options_.pool_blocks << " blocks of "
                       << options_.block_bytes << " bytes";
    return false;
  }
  plat::PlatMbufReceiveInto(receive_pool_.pool());
  if (!options_.out_dir.empty()) {
    std::error_code made;
    std::filesystem::create_directories(options_.out_dir, made);
    if (made) {
      logger_.LogError() << "camera_sink: cannot create the directory " << options_.out_dir << ": " << made.message();
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kCameras; ++i) {
      const std::string base = options_.out_dir + "/camera_" + std::to_string(i);
      // Cleared so that the message below cannot report an error left over from an earlier call.
      errno = 0;
      h265_files_[i].open(base + ".h265", std::ios::binary | std::ios::trunc);
      bgr_files_[i].open(base + ".bgr", std::ios::binary | std::ios::trunc);
      if (!h265_files_[i] || !bgr_files_[i]) {
        logger_.LogError() << "camera_sink: cannot write " << base << ".h265 and .bgr: " << std::strerror(errno);
        return false;
      }
    }
    lines_.open(options_.out_dir + "/samples.txt", std::ios::trunc);
    if (!lines_) {
      logger_.LogError() << "camera_sink: cannot write " << options_.out_dir << "/samples.txt: "
                         << std::strerror(errno);
      return false;
    }
  }
  ports_ = std::make_unique<Ports>(*this, &logger_, options_);
  // A search that cannot start would leave the sink waiting for samples that never come.
  ports_->h265.Init();
  if (!ports_->h265.IsSearching()) {
    logger_.LogError() << "camera_sink: cannot subscribe: CameraH265Image search failed (" << ports_->h265.InitError()
                       << ") @ " << ports_->h265.GetPortName();
    return false;
  }
  ports_->pictures.Init();
  if (!ports_->pictures.IsSearching()) {
    logger_.LogError() << "camera_sink: cannot subscribe: Cam2CamPerceptionStruct search failed ("
                       << ports_->pictures.InitError() << ") @ " << ports_->pictures.GetPortName();
    return false;
  }
  return true;
}

void CameraSink::OnH265(const Received& sample) { Record(sample); }

// Takes the bytes out before Record locks mutex_, so that a large picture does not hold up readers
// of the counts. The recorded size is that of the returned bytes; length is not used.
void CameraSink::OnPicture(Received sample, Mbuf* buffer) {
  if (buffer == nullptr) {
    sample.without_buffer = true;  // the receive pool had no block for it (counted by the plane)
  } else {
    std::uint64_t length = 0;
    sample.bytes = receive_pool_.getMbufData(&buffer, &length);
  }
  Record(std::move(sample));
}

// Numbering, file writes and the printed line share one lock, so sample numbers follow the order
// of the data in the files even when both handlers deliver at once.
void CameraSink::Record(Received sample) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    // Must precede the array accesses below, which have room for indexes 0 to 3 only.
    if (sample.camera >= kCameras) {
      ++other_cameras_;
      return;
    }
    const std::size_t i = sample.camera;
    const bool h265 = sample.kind == Received::Kind::kH265;
    if (h265) {
      sample.number = ++h265_[i];
      if (sample.key_frame) ++key_frames_[i];
    } else {
      sample.number = ++pictures_[i];
      if (sample.bytes.empty()) ++without_bytes_[i];
      // A picture with a buffer but no bytes and a dataLength of 921600 counts here and as one
      // without bytes; one without a buffer counts only there. A negative dataLength converts to a
      // huge unsigned value, so it is counted as a mismatch too.
      if (!sample.without_buffer && sample.bytes.size() != static_cast<std::uint64_t>(sample.data_length)) {
        ++not_their_length_[i];
      }
    }
    std::ofstream& file = h265 ? h265_files_[i] : bgr_files_[i];
    if (file.is_open()) {
      file.write(reinterpret_cast<const char*>(sample.bytes.data()), static_cast<std::streamsize>(sample.bytes.size()));
      file.flush();
    }
    line = Line(sample);
    if (lines_.is_open()) lines_ << line << '\n' << std::flush;
    if (options_.print) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    // Comes last because the move empties the sample that the steps above read.
    if (options_.keep) kept_.push_back(std::move(sample));
  }
  // Notified after the lock is released, so a woken waiter can take mutex_ at once.
  changed_.notify_all();
}

std::uint32_t CameraSink::H265Samples(std::size_t camera) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera < kCameras ? h265_[camera] : 0;
}

std::uint32_t CameraSink::Pictures(std::size_t camera) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera < kCameras ? pictures_[camera] : 0;
}

// generation_ is noted before done runs without the lock. If it was 7 and a sample makes it 8
// during the check, the wait's condition already holds and done is asked again, so that sample is
// not missed. When the wait times out, done gets one last check.
bool CameraSink::WaitUntil(const std::function<bool(const CameraSink&)>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const std::uint64_t seen = generation_;
    lock.unlock();  // done() reads the counts, which take the lock themselves
    if (done(*this)) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      return done(*this);
    }
  }
}

std::vector<Received> CameraSink::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

// One lock covers all the counts, so the lines describe the same moment. The extra line appears
// only if an index above 3 was seen.
std::vector<std::string> CameraSink::Summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kCameras; ++i) {
    lines.push_back("camera " + std::to_string(i) + ": " + std::to_string(h265_[i]) + " H.265 samples (key frames: " +
                    std::to_string(key_frames_[i]) + "), " + std::to_string(pictures_[i]) +
                    " pictures (without bytes: " + std::to_string(without_bytes_[i]) +
                    ", not of their length: " + std::to_string(not_their_length_[i]) + ")");
  }
  if (other_cameras_ != 0) lines.push_back(std::to_string(other_cameras_) + " samples of other camera indexes");
  return lines;
}

}  // namespace camera_sink

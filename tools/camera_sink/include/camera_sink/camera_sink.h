// The receiving end of nimbra's two services, for tests and demos: subscribes to CameraH265Image of
// VisualizationSoCB and to perception::Cam2CamPerceptionStruct of RavuzaDerovizPerceptionService, takes each
// picture's bytes out of its memory buffer (which goes back to the sink's receive pool) and records every sample.
//
// With an output directory, per camera index i: "camera_<i>.h265" (the H.265 data of every sample, in order: a
// playable Annex B stream), "camera_<i>.bgr" (the packed BGR pictures, one after the other), and "samples.txt"
// with one line per sample (Line).
//
// Threads: Start and the destructor on the owner's thread; the samples arrive on the middleware's receive-handler
// threads; the counts and Samples() may be read from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MbufModule/MbufModule.h"
#include "ara/log/logger.h"

namespace camera_sink {

constexpr std::size_t kCameras = 4;

struct Options {
  std::string out_dir;             // empty: nothing is written
  std::string instance = "1";      // instance id of both services
  std::int32_t cache_size = 32;    // samples each subscription keeps
  std::uint32_t pool_blocks = 40;  // receive pool: at least the cache size, so that a full cache still lands
  std::uint32_t block_bytes = 1920 * 1080 * 3;
  bool print = true;  // a line per sample on standard output
  bool keep = false;  // keep every sample, bytes included, for Samples()
};

// One received sample as the sink saw it.
struct Received {
  enum class Kind { kH265, kPicture };
  Kind kind = Kind::kH265;
  std::uint8_t camera = 0;       // the sample's cameraIndex
  std::uint32_t number = 0;      // 1, 2, ... per camera and kind
  std::int32_t tag = 0;          // H.265 only
  bool key_frame = false;        // H.265 only
  std::int32_t data_length = 0;  // picture only: the sample's dataLength
  bool without_buffer = false;   // picture only: the sample came without a memory buffer
  std::int32_t sec = 0;
  std::int32_t nsec = 0;
  std::string frame_id;
  std::vector<std::uint8_t> bytes;  // H.265 data, or the picture's bytes
};

// "h265 camera=0 sample=1 tag=20 sec=... nsec=... frame_id=plat_camera_instance_71 key=1 bytes=..." or
// "bgr camera=0 sample=1 length=921600 sec=... nsec=... frame_id= bytes=921600".
std::string Line(const Received& sample);

class CameraSink {
 public:
  CameraSink(Options options, ara::log::Logger& logger);
  CameraSink(const CameraSink&) = delete;
  CameraSink& operator=(const CameraSink&) = delete;
  // Unsubscribes before anything else goes.
  ~CameraSink();

  // Creates the receive pool, names it to the raw-data plane and starts both subscriptions. False (logged) when
  // the pool or an output file cannot be made, or a subscription's search cannot start (the line names its port
  // and the middleware's reason).
  bool Start();

  std::uint32_t H265Samples(std::size_t camera) const;
  std::uint32_t Pictures(std::size_t camera) const;
  // Waits up to `limit` until `done` holds (checked after every sample); false on time-out.
  bool WaitUntil(const std::function<bool(const CameraSink&)>& done, std::chrono::milliseconds limit) const;
  // Every sample so far (Options::keep).
  std::vector<Received> Samples() const;
  // One line per camera: samples, key frames, pictures, pictures without bytes and pictures whose bytes are not
  // their dataLength.
  std::vector<std::string> Summary() const;
  // The receive pool, once Start created it.
  HalBuffPoolHandle receivePool() const noexcept { return receive_pool_.pool(); }

  // Called on the receive-handler threads.
  void OnH265(const Received& sample);
  void OnPicture(Received sample, Mbuf* buffer);

 private:
  struct Ports;

  void Record(Received sample);

  const Options options_;
  ara::log::Logger& logger_;
  MbufModule receive_pool_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::array<std::uint32_t, kCameras> h265_{};
  std::array<std::uint32_t, kCameras> key_frames_{};
  std::array<std::uint32_t, kCameras> pictures_{};
  std::array<std::uint32_t, kCameras> without_bytes_{};
  std::array<std::uint32_t, kCameras> not_their_length_{};  // buffer bytes other than the sample's dataLength
  std::array<std::ofstream, kCameras> h265_files_;
  std::array<std::ofstream, kCameras> bgr_files_;
  std::ofstream lines_;
  std::uint64_t other_cameras_ = 0;  // samples of a camera index outside 0 to 3: counted, not stored
  std::uint64_t generation_ = 0;     // samples recorded, for WaitUntil
  std::vector<Received> kept_;
  std::unique_ptr<Ports> ports_;  // last member: destroyed first, so no sample arrives at a half-gone sink
};

}  // namespace camera_sink

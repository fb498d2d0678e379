// RavuzaDeroviz: the camera node's main object. It opens the cameras, creates the four memory-buffer pools,
// offers the two services, starts the reader thread and runs one worker per camera slot, each driving its camera's
// pipelines for the newest frame of every delivery.
//
// Threads: run on the main thread; stop from any thread (for example a signal-watching one); the workers and the
// reader are the object's own. Worker i writes only GOP length i, frame counter i, its statistics and its ready
// flag; runPipelines runs on worker i on a frame taken out of slot i (its mutex is not held).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "MbufModule/MbufModule.h"
#include "ara/log/logger.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/cam_preprocess.h"
#include "camera_parking/camera_pipeline.h"
#include "camera_parking/frame_ledger.h"
#include "camera_parking/h265_continuity.h"
#include "camera_parking/parking_camera_providers.h"
#include "camera_sdk/camera_hardware.h"
#include "camera_sdk/camera_pool.h"
#include "plat/camera/camera_access_config.h"

namespace camera_parking {

class RavuzaDeroviz {
 public:
  static constexpr std::uint32_t kMbufBlocks = 20;
  static constexpr std::chrono::milliseconds kBarrierPause{10};

  // The factory makes each camera's pipelines on that camera's worker thread; it must not be empty.
  explicit RavuzaDeroviz(PipelineFactory factory);
  RavuzaDeroviz(const RavuzaDeroviz&) = delete;
  RavuzaDeroviz& operator=(const RavuzaDeroviz&) = delete;
  // stop(), then the camera hardware, the workers and the pool go.
  ~RavuzaDeroviz();

  // Start-up: both services offered, the four memory-buffer pools, the camera pool, the cameras and the reader,
  // then the four workers; returns true when the workers have ended after stop() (or stop() came first). The tree
  // must pass CheckCameraConfig against the camera table (main checks it first): otherwise the errors are logged
  // as fatal lines, nothing starts and run returns false. A service that cannot be offered is a fatal line naming
  // its port and the reason ("Cannot start: ..."); no camera opens and run returns false.
  bool run(const boost::property_tree::ptree& tree);

  // Ends the reader and the workers (each finishes the frame it is processing) and makes run return. Thread-safe;
  // also before run, which then starts nothing.
  void stop();

  // Before run: after offering both services, wait up to `limit` for a reader of each event before opening the
  // cameras (0, the default: no wait). For consumers that must see every frame from the first one.
  void setReaderWait(std::chrono::milliseconds limit) noexcept { reader_wait_ = limit; }
  // Before run: the cameras to open instead of CameraTable() (four rows, ids 4 to 7; the configuration is
  // checked against it). For tests that run smaller pictures.
  void setCameraTable(std::vector<plat::camera::CameraAccessConfig> table) { camera_table_ = std::move(table); }

  // One frame of camera slot i: H.265 encoding published as CameraH265Image, preprocessing published as
  // perception::Cam2CamPerceptionStruct with the BGR picture in a buffer of pool i. Runs on worker i, without
  // slot mutex i; takes the visualization and the perception publish mutex in turn, never both.
  void runPipelines(CamPreprocess& preprocess, std::uint8_t slot, const plat::camera::CameraData& frame);
  // Between frames of camera slot i, on worker i: publishes the H.265 images whose streams the encoder holds now
  // (late).
  void pollPipelines(CamPreprocess& preprocess, std::uint8_t slot);
  // After camera slot i's last frame, on worker i: publishes the H.265 images whose streams were still in the
  // encoder (late), and gives up the frames whose streams never came (named in the summary).
  void finishPipelines(CamPreprocess& preprocess, std::uint8_t slot);

  // Body of worker i (0 to 3): set-up, the start barrier, then one cycle per delivery until stop. The worker
  // takes the newest frame out of its slot and processes it without the slot's mutex, so that the reader goes on
  // fetching every camera meanwhile. While its pipelines await streams it also wakes every
  // CameraPipeline::pollPeriod() to fetch them.
  void threadsFunction(std::uint8_t slot);

  // For the pipelines, from their own worker thread.
  ara::log::Logger& logger() noexcept { return logger_; }
  std::uint32_t gopLength(std::uint8_t slot) const noexcept { return gop_lengths_[slot]; }
  MbufModule& mbufModule(std::uint8_t slot) noexcept { return mbuf_modules_[slot]; }
  ParkingCameraProviders* providers() noexcept { return providers_.get(); }
  const std::shared_ptr<camera_sdk::CameraPool>& cameraPool() const noexcept { return camera_pool_; }
  // What became of camera slot i's frames so far; read by worker i, or by anyone once the workers have ended.
  const FrameLedger<ImageLoss>& imageLedger(std::uint8_t slot) const noexcept { return images_[slot]; }
  const FrameLedger<PictureLoss>& pictureLedger(std::uint8_t slot) const noexcept { return pictures_[slot]; }

 private:
  // One stream of camera slot i, in the order the encoder handed it out: the frame count moves on, and its
  // image is published with its own frame's stamps unless the stream cannot be published or is withheld (see
  // H265Continuity); the frame's outcome goes into the camera's ledger. Expects the visualization publish mutex
  // held.
  void publishImage(std::uint8_t slot, const FetchedStream& fetched);
  // Every one of streams, in order, under the visualization publish mutex.
  void publishImages(std::uint8_t slot, const std::vector<FetchedStream>& streams);
  // The frame's picture into a buffer of pool i and sent; its outcome goes into the camera's ledger. Expects the
  // perception publish mutex held.
  void publishPicture(std::uint8_t slot, std::uint64_t number, std::uint64_t seconds, std::uint64_t nanoseconds,
                      const mpe_vpc_pic_info& bgr);
  // A picture not sent because its buffer could not be read (why): counted, said once per episode.
  void lostUnreadable(std::uint8_t slot, std::uint64_t number, const std::string& why);
  // Says, once per episode, when buffers of pool i begin to stay out of it and when they go back again.
  void noteReturns(std::uint8_t slot);
  // Says, once for the camera, the first of its streams that did not go back to the encoder; keeps their count for
  // the summary. After the streams of the step are let go.
  void noteStreamReturns(const CamPreprocess& preprocess, std::uint8_t slot);
  bool allWorkersReady() const noexcept;
  // Waits (bounded by reader_wait_, ended by stop) until both events have a reader; false when stopped.
  bool waitForReaders();
  void logSummary();

  ara::log::Logger& logger_;
  std::array<std::atomic<bool>, kCameraCount> worker_ready_{};
  std::array<std::uint32_t, kCameraCount> gop_lengths_{};  // entry i: worker i, before its ready flag
  boost::property_tree::ptree config_;                     // written by run before any worker starts
  std::array<CameraSettings, kCameraCount> settings_{};   // the same, checked
  std::unique_ptr<ParkingCameraProviders> providers_;
  std::array<MbufModule, kCameraCount> mbuf_modules_;
  std::unique_ptr<camera_sdk::CameraHardware> hardware_;   // guarded by lifecycle_mutex_
  std::shared_ptr<camera_sdk::CameraPool> camera_pool_;    // guarded by lifecycle_mutex_ until the workers start
  std::array<std::thread, kCameraCount> workers_;
  std::array<std::uint32_t, kCameraCount> frame_counters_{};  // entry i: worker i
  std::array<H265Continuity, kCameraCount> continuity_{};      // entry i: worker i
  std::array<FrameLedger<ImageLoss>, kCameraCount> images_{};  // entry i: worker i
  std::array<FrameLedger<PictureLoss>, kCameraCount> pictures_{};  // entry i: worker i
  std::array<std::uint64_t, kCameraCount> processed_{};       // entry i: worker i; frames run
  std::array<std::uint64_t, kCameraCount> produced_{};        // entry i: worker i; newest sequence seen + 1
  std::array<std::uint64_t, kCameraCount> unreadable_episode_{};  // entry i: worker i; not readable since the last sent
  std::array<std::uint64_t, kCameraCount> failed_returns_{};      // entry i: worker i; of pool i, as last seen
  std::array<bool, kCameraCount> returns_failing_{};              // entry i: worker i; the last check found more
  std::array<FailedStreamReturns, kCameraCount> stream_returns_{};  // entry i: worker i; of camera i, as last seen
  std::mutex visualization_mutex_;  // one visualization sample filled and sent at a time
  std::mutex perception_mutex_;     // one perception sample filled and sent at a time
  const PipelineFactory factory_;
  std::mutex lifecycle_mutex_;  // guards hardware_, camera_pool_ and the start of the workers against stop()
  std::condition_variable stop_requested_;  // with lifecycle_mutex_: stop() during the reader wait
  std::atomic<bool> stopping_{false};
  std::atomic<bool> set_up_failed_{false};  // a worker's pipelines could not be set up
  std::chrono::milliseconds reader_wait_{0};  // set before run
  std::vector<plat::camera::CameraAccessConfig> camera_table_;  // set before run
};

}  // namespace camera_parking

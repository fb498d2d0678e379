#include "camera_parking/camera_parking.h"

#include <cassert>
#include <string>
#include <utility>

#include "ara/log/logging.h"
#include "camera_parking/camera_table.h"
#include "camera_parking/scope_timer.h"

namespace camera_parking {

RavuzaDeroviz::RavuzaDeroviz(PipelineFactory factory)
    : logger_(ara::log::CreateLogger("C_P", "Torvane Ravuza Deroviz Module", ara::log::LogLevel::kDebug)),
      factory_(std::move(factory)) {
  assert(factory_ && "RavuzaDeroviz needs a pipeline factory");
}

RavuzaDeroviz::~RavuzaDeroviz() {
  stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  hardware_.reset();
}

void RavuzaDeroviz::run(const boost::property_tree::ptree& tree) {
  const std::vector<ConfigError> errors = CheckCameraConfig(tree, CameraTable(), &settings_);
  if (!errors.empty()) {
    for (const ConfigError& error : errors) logger_.LogFatal() << "Configuration error: " << ToString(error);
    return;
  }
  config_ = tree;
  frame_counters_.fill(0);
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (stopping_) return;
    // Both services are offered before any camera is opened.
    providers_ = std::make_unique<ParkingCameraProviders>(logger_);
    for (std::size_t i = 0; i < kCameraCount; ++i) {
      const std::uint64_t bytes =
          std::uint64_t{settings_[i].outputImageWidth} * settings_[i].outputImageHeight * 3;  // one BGR picture
      mbuf_modules_[i].init(true, kMbufBlocks, static_cast<std::uint32_t>(bytes));
    }
    camera_pool_ = std::make_shared<camera_sdk::CameraPool>();
    hardware_ = std::make_unique<camera_sdk::CameraHardware>(camera_pool_, static_cast<std::uint8_t>(kFirstCameraId));
    hardware_->init(CameraTable());
    for (std::size_t i = 0; i < kCameraCount; ++i) {
      workers_[i] = std::thread(&RavuzaDeroviz::threadsFunction, this, static_cast<std::uint8_t>(i));
    }
  }
  for (std::thread& worker : workers_) worker.join();
}

void RavuzaDeroviz::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  stopping_ = true;
  if (hardware_) hardware_->stop();
  if (camera_pool_) camera_pool_->requestStop();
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
    // Not tested here: a failed set-up shows as failures of each frame.
    static_cast<void>(pipeline->init(config_, static_cast<std::uint8_t>(kFirstCameraId)));
    static_cast<void>(pipeline->allocateMemory());
  }
  worker_ready_[slot].store(true, std::memory_order_release);

  while (!allWorkersReady()) {
    if (stopping_) return;
    logger_.LogWarn() << "waiting for other cameras in camera " << static_cast<unsigned>(slot);
    std::this_thread::sleep_for(kBarrierPause);
  }

  camera_sdk::CameraPool::Slot& camera = camera_pool_->slots[slot];
  const std::string timer_name = "test" + std::to_string(slot);
  for (;;) {
    float elapsed_ms = 0.0F;
    {
      ScopeTimer timer(timer_name, &elapsed_ms);
      std::unique_lock<std::mutex> lock(camera.mutex);
      camera.condition.wait(lock, [&camera] { return camera.ready || camera.stop; });
      if (camera.stop) return;
      // An empty list: the platform reported success without a frame.
      if (!camera.frames.empty() && pipeline) pipeline->runFrame(camera.frames.back());
      camera.frames.clear();
      camera.ready = false;
    }
    logger_.LogDebug() << "Runtime " << timer_name << ": " << elapsed_ms << " milliseconds.";
  }
}

}  // namespace camera_parking

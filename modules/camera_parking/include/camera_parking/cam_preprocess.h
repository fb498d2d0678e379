// CamPreprocess: one camera's work on the accelerator media engines. It initialises the accelerator runtime
// (once for the process), reads the camera's INI keys, sets up a VPC channel with the picture descriptors of each
// stage and, when both remap files are given, the undistortion tables; it allocates the media memory, and then
// runs, for every frame, undistortion (optional), crop and resize, and conversion to packed BGR. It also owns the
// camera's H.265 encoder channel (number = camera index) and encodes the frame that the current input address
// names.
//
// Threads: one object per camera, used only by that camera's worker thread; the four objects work in parallel.
// The runtime set-up and teardown are process-wide: exactly one object sets the runtime up (under std::call_once,
// so the others wait until it is done), and the last object destroyed releases it.
//
// Failures of the media calls are logged with their results and returned; set-up goes on after a failure, and the
// stages then fail for every frame.
#pragma once

#include <array>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acc/acc_runtime.h"
#include "ara/log/logger.h"
#include "camera_parking/camera_config.h"
#include "camera_parking/frames_in_flight.h"
#include "mpe/mpe_sys.h"
#include "mpe/mpe_venc.h"
#include "mpe/mpe_vpc.h"

namespace camera_parking {

// The encoder's stream of one frame, released to the encoder when the last copy of the pointer goes.
using EncoderStream = std::shared_ptr<mpe_venc_stream>;

// Results of the encoding step that are not the media library's own.
enum : std::int32_t {
  kEncodeHostModeNotSupported = 0x7E01,  // the process runs in ACC host mode
  kEncodeNoStream = 0x7E02,              // the stream handed out holds no pack
  kEncodeBadPack = 0x7E03,               // a pack whose offset lies beyond its length
  kEncodeTooManyInFlight = 0x7E04,       // FramesInFlight::kCapacity frames still wait for streams: not sent
  kEncodeStreamPending = 0x7E05,         // the frame was sent; its stream is not out of the encoder yet
};

// The streams of a camera that the encoder did not take back (mpe_venc_release_stream failed): how many, and the
// last failure's result.
struct FailedStreamReturns {
  std::uint64_t count = 0;
  std::int32_t last_result = 0;
};

// The tally of those failures, kept by every stream of the camera: a stream is let go by whichever thread holds
// its last copy.
struct StreamReturnTally {
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::int32_t> last_result{0};
};

// One stream the encoder handed out, with the frame it belongs to.
struct FetchedStream {
  EncoderStream stream;  // obtained: released to the encoder when the last copy goes
  FrameStamp frame;      // its frame: the n-th stream fetched from the channel belongs to the n-th frame sent
  bool late = false;     // the frame's own encoding step ended without it
  std::int32_t fault = 0;  // 0, or kEncodeNoStream / kEncodeBadPack: its bytes must not be published
};

class CamPreprocess {
 public:
  static constexpr std::int32_t kDevice = 0;
  static constexpr std::uint32_t kStreamBufferMiB = 5;
  static constexpr std::int32_t kEventWaitMs = 1000;
  // After the camera's last frame, the wait for each stream still in the encoder.
  static constexpr std::int32_t kLeftStreamWaitMs = 200;
  // Frames a second of the encoder channel; one frame period bounds how long a ready stream stays in the
  // encoder when no next frame comes (the worker fetches it on its own time-out).
  static constexpr std::uint32_t kFrameRate = 30;
  static constexpr std::int32_t kStreamPollMs = 1000 / kFrameRate;
  // Without an event watch, the pause between two status queries while waiting for a left stream.
  static constexpr std::int32_t kStatusPollMs = 5;
  static constexpr std::int32_t kEpollSize = 10;
  static constexpr std::int32_t kEpollEvents = 3;

  explicit CamPreprocess(std::uint8_t camera_index);
  CamPreprocess(const CamPreprocess&) = delete;
  CamPreprocess& operator=(const CamPreprocess&) = delete;
  // Teardown: frees the media memory this object allocated (never a camera buffer that the frame loop put into a
  // descriptor), destroys the encoder and VPC channels, leaves the media system and, as the last object, releases
  // the accelerator runtime. Each step logs and goes on.
  ~CamPreprocess();

  // Runtime (first object only), INI keys, media system and VPC channel, encoder channel. The tree must hold the
  // camera's section with every required key (the node checks the file first). 0, or the result of the media
  // system's or the VPC channel's creation when it failed: no frame could be preprocessed (every step is still
  // taken and logs its own failure).
  int init(const boost::property_tree::ptree& tree, std::uint8_t first_camera_id);
  // The four runtime calls, each logged, recording the run mode and the context for the process; returns 0.
  int initACC();
  // Reads section "cam_" + (camera index + first id).
  void setupPipelines(const boost::property_tree::ptree& tree, std::uint8_t first_camera_id);
  // Media system, picture descriptors, remap tables (undistortion on), VPC channel.
  int initMPI();
  // Loads both remap files and fills the remap records; a file that is not a regular file of exactly input
  // width x height elements (no byte more) leaves undistortion on without maps.
  void setDefaultRemapParam();
  int createVPCChannel();

  // Media memory of every stage: the first failing result, or 0. Calling it again reuses what fits.
  int allocateMemory();

  // The stages on the current input picture; 0 on success, otherwise the failing stage's result.
  int runPreprocessPipeline(bool skip_undistortion);
  int getUndistortedImage();
  int getResizedCroppedImage();
  int getConvertedImage();

  // Where the frame loop puts the camera frame's buffer: the data address of the undistortion input picture when
  // undistortion is on, otherwise of the input picture. The frame must hold inputFrameBytes().
  void*& currentInputAddress() noexcept;
  void* currentInput() const noexcept;
  std::uint32_t currentInputSize() const noexcept;
  // Bytes of one NV12 camera frame: input width x input height x 3 / 2.
  std::uint64_t inputFrameBytes() const noexcept;

  // Stores a new output size and fills the crop/resize region and the BGR picture again; a stage whose memory
  // does not hold the new size has none until allocateMemory runs again.
  void setOutputSize(std::uint32_t width, std::uint32_t height);

  // Module parameter (one stream buffer), channel attributes, create, start, descriptor and event watch. Returns
  // the result of the last step. Without an event watch (its creation or the watch failed, each logged with its
  // result) the camera says so once and fetches its streams by polling the encoder's status.
  int createEncoderChannel(std::uint32_t width, std::uint32_t height, std::uint32_t buffer_mib);
  // Encodes the current input picture as `frame` (presentation time stamp: its time stamp in nanoseconds);
  // `input` keeps the buffer the current input address points into until the frame's stream is fetched or
  // given up. Then fetches the streams of the frames in flight, oldest first, up to this frame's: *streams holds
  // them in that order, earlier frames' (late) before this one's, each with its frame and the check of its packs
  // (offset at most length). Each stream is fetched once the encoder's status shows it, after an event wait of
  // at most kEventWaitMs in all (none without an event watch), whatever that wait's result; the fetch itself never
  // blocks. Results: 0 when this frame's stream came and passed the check; its packs' fault when it came and did
  // not; kEncodeStreamPending when the frame was sent and its stream is not out yet (it stays in flight and is
  // fetched later, late); otherwise the frame was not sent (kEncodeHostModeNotSupported, kEncodeTooManyInFlight
  // when FramesInFlight::kCapacity frames are in flight, or mpe_venc_send_frame's result). Whatever late streams
  // came are in *streams in every case.
  int h265Encoder(const FrameStamp& frame, std::shared_ptr<const void> input, std::vector<FetchedStream>* streams);
  // h265Encoder with its log line.
  int runEncoderPipeline(const FrameStamp& frame, std::shared_ptr<const void> input,
                         std::vector<FetchedStream>* streams);
  // Without a new frame: the streams the encoder holds for the frames in flight, oldest first (all late), without
  // waiting.
  void fetchReadyStreams(std::vector<FetchedStream>* streams);
  // After the camera's last frame: the streams of the frames still in flight, oldest first, each waited for at
  // most kLeftStreamWaitMs (all late). Whatever does not come stays in framesInFlight().
  void fetchLeftStreams(std::vector<FetchedStream>* streams);
  // The frames sent to the encoder whose streams have not been fetched.
  const FramesInFlight& framesInFlight() const noexcept { return in_flight_; }
  // Gives up the frames still in flight (after fetchLeftStreams), releasing their buffers; oldest first.
  std::vector<FrameStamp> giveUpFramesInFlight() { return in_flight_.giveUp(); }
  // Whether the encoder's readiness is watched by an event; false: its streams are fetched by polling.
  bool eventWatch() const noexcept { return event_watch_; }
  // The camera's streams let go so far whose hand-back to the encoder failed. Any thread.
  FailedStreamReturns failedStreamReturns() const noexcept;

  std::uint8_t cameraIndex() const noexcept { return camera_index_; }
  bool undistortionEnabled() const noexcept { return undistortion_enabled_; }
  std::uint32_t gopLength() const noexcept { return keys_.encoderGopNumber; }
  const mpe_vpc_pic_info& bgrPicture() const noexcept { return bgr_picture_; }
  const mpe_vpc_pic_info& inputPicture() const noexcept { return input_picture_; }
  const mpe_vpc_pic_info& undistortionOutputPicture() const noexcept { return undistortion_output_; }
  const mpe_vpc_crop_resize_region& cropResizeRegion() const noexcept { return crop_resize_region_; }
  const mpe_vpc_remap_param& remapParameters() const noexcept { return remap_parameters_; }
  std::uint32_t vpcChannel() const noexcept { return vpc_channel_; }
  // The process's run mode, as the runtime set-up obtained it.
  static accrtRunMode runMode() noexcept;

 private:
  // Media memory this object allocated, kept apart from the descriptors that the frame loop overwrites.
  struct OwnedBlock {
    void* address = nullptr;
    std::uint64_t size = 0;
  };
  // A block of at least `size` bytes into *address: the owned one when it is large enough, else a new one (the
  // old one is freed). The media library's result.
  std::int32_t allocateInto(OwnedBlock& block, std::uint64_t size, void** address);
  int allocateByPicInfo(mpe_vpc_pic_info& picture, OwnedBlock& owned);
  int allocateByCropResizeRegion(mpe_vpc_crop_resize_region& region);
  int allocateByUndistortion(mpe_vpc_pic_info& input, mpe_vpc_lut_info& lut);
  void fillOutputDescriptors();
  // The picture the frame loop writes the camera frame into: the undistortion input or the input picture.
  const mpe_vpc_pic_info& currentPicture() const noexcept;
  mpe_vpc_pic_info& currentPicture() noexcept;
  // The helpers below log on behalf of their caller: the lines carry the caller's file, function and line.
  void releaseBlock(OwnedBlock& block, const char* what, const char* file = __builtin_FILE(),
                    const char* function = __builtin_FUNCTION(), int line = __builtin_LINE());
  void releaseEncoder(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                      int line = __builtin_LINE());
  // 0, or why the stream's bytes cannot be published (logged).
  std::int32_t checkPacks(const mpe_venc_stream& stream);
  // How fetchStreams waits before each status query.
  enum class StreamWait {
    kFrame,  // the frame's own step: the event, at most kEventWaitMs in all; no wait without an event watch
    kReady,  // none: only what the encoder holds now
    kLeft,   // the camera stopped: the event, or polling, at most kLeftStreamWaitMs per stream
  };
  // Fetches the streams of the frames in flight, oldest first, into *streams, until the encoder's status shows
  // none ready (after the wait) or a query or fetch fails (logged with the call's name and result). `sent`: the
  // newest frame in flight is the caller's own, whose stream is not late; the result is then its fetch's (0, its
  // packs' fault, or kEncodeStreamPending), else MPE_OK.
  std::int32_t fetchStreams(bool sent, StreamWait wait, std::vector<FetchedStream>* streams);
  // Waits for the encoder's event up to wait_ms (logging a failed wait in the frame's own step); without an
  // event watch, polls the status every kStatusPollMs up to wait_ms. Whatever comes, the caller queries next.
  void waitForStream(std::int32_t wait_ms, bool log_failure);
  int runTask(const char* submit_failed, const char* wait_failed, std::int32_t submitted, std::uint32_t task,
              const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
              int line = __builtin_LINE());

  mpe_vpc_pic_info input_picture_{};
  mpe_vpc_pic_info bgr_picture_{};
  const std::uint8_t camera_index_;
  bool undistortion_enabled_ = false;
  accrtRunMode run_mode_ = ACC_DEVICE;  // the runtime's run mode, read by init after the runtime set-up
  mpe_vpc_crop_resize_region crop_resize_region_{};
  mpe_vpc_remap_param remap_parameters_{};
  mpe_vpc_lut_info lut_{};
  mpe_vpc_pic_info undistortion_input_{};
  mpe_vpc_pic_info undistortion_output_{};
  mpe_vpc_chn_workspace workspace_{};
  CameraSettings keys_;  // the camera's INI keys
  std::string remap_file_x_;
  std::string remap_file_y_;
  // Encoder state.
  std::uint32_t frame_time_ref_ = 0;
  std::int32_t event_wait_handle_ = -1;
  mpe_sys_epoll_event event_record_{};
  std::int32_t encoder_fd_ = -1;
  FramesInFlight in_flight_;
  std::shared_ptr<StreamReturnTally> stream_returns_ = std::make_shared<StreamReturnTally>();
  std::uint32_t vpc_channel_ = ~0u;  // ~0u: not created
  mpe_vpc_chn_attr vpc_attributes_{};
  ara::log::Logger& logger_;

  std::vector<float> map_x_;  // the remap maps, for the object's whole life
  std::vector<float> map_y_;
  OwnedBlock input_memory_;
  OwnedBlock bgr_memory_;
  OwnedBlock crop_resize_memory_;
  OwnedBlock undistortion_input_memory_;
  OwnedBlock undistortion_output_memory_;
  OwnedBlock lut_memory_;
  bool runtime_user_ = false;  // init counted this object as a user of the runtime
  bool media_system_ = false;  // mpe_sys_init succeeded
  bool encoder_created_ = false;
  bool event_wait_created_ = false;
  bool event_watch_ = false;  // the encoder's descriptor is watched by the event-wait handle
};

}  // namespace camera_parking

// The node's per-frame work in one process: scripted camera deliveries, the real pipelines on the media stand-in,
// both services over the in-process transport and camera_sink's receiving end. Every delivery waits until its
// worker has run, so no frame is discarded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MbufModule/MbufModuleTesting.h"
#include "ara/com/runtime.h"
#include "ara/com/transport/in_process_transport.h"
#include "ara/log/logging.h"
#include "camera_frames.h"
#include "camera_parking/cam_preprocess.h"
#include "camera_parking/camera_parking.h"
#include "camera_parking/camera_table.h"
#include "camera_parking/parking_pipelines.h"
#include "camera_sink/camera_sink.h"
#include "camera_tree.h"
#include "field_codec/serialize.h"
#include "hal/hal_buff_test.h"
#include "hal/hal_mbuf.h"
#include "plat/camera/camera.h"
#include "plat/camera/camera_test.h"
#include "plat/media_test.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_common.h"

namespace camera_parking {
namespace {

using namespace std::chrono_literals;
using ara::com::transport::Created;
using ara::com::transport::TransportErrc;
using camera_sink::Received;
using testing_tree::CameraTree;
using testing_tree::Changes;

// What the transport does to the perception service's writer.
enum class PerceptionWriter { kNormal, kNotCreated, kWritesRefused };
std::atomic<PerceptionWriter> g_perception_writer{PerceptionWriter::kNormal};
// Writes of the visualization service still to be refused, after the next g_visualization_passes ones.
std::atomic<int> g_visualization_refusals{0};
std::atomic<int> g_visualization_passes{0};

// Refuses every write (refusals null) or, once *passes writes went through, while *refusals is above 0, the next
// ones.
class RefusingWriter final : public ara::com::transport::EventWriter {
 public:
  RefusingWriter(std::unique_ptr<EventWriter> inner, std::atomic<int>* refusals, std::atomic<int>* passes = nullptr)
      : inner_(std::move(inner)), refusals_(refusals), passes_(passes) {}
  TransportErrc Write(const std::uint8_t* data, std::size_t size) override {
    if (refusals_ == nullptr) return TransportErrc::kRefused;
    if (passes_ != nullptr && passes_->fetch_sub(1) > 0) return inner_->Write(data, size);
    if (refusals_->fetch_sub(1) > 0) return TransportErrc::kRefused;
    return inner_->Write(data, size);
  }
  std::size_t MatchedReaders() override { return inner_->MatchedReaders(); }
  TransportErrc WaitForAcknowledgments(int timeout_ms) override { return inner_->WaitForAcknowledgments(timeout_ms); }
  std::size_t UnacknowledgedSamples() override { return inner_->UnacknowledgedSamples(); }

 private:
  std::unique_ptr<EventWriter> inner_;
  std::atomic<int>* refusals_;
  std::atomic<int>* passes_;
};

// The in-process transport, with the perception writer made to fail and the visualization writer to refuse
// on demand.
class ScriptedTransport final : public ara::com::transport::Transport {
 public:
  Created<ara::com::transport::EventWriter> CreateWriter(const ara::com::transport::EventEndpoint& endpoint) override {
    const bool perception = endpoint.service_id.find("RavuzaDerovizPerceptionService") != std::string::npos;
    const bool visualization = endpoint.service_id.find("VisualizationSoCB") != std::string::npos;
    const PerceptionWriter mode = g_perception_writer.load();
    if (perception && mode == PerceptionWriter::kNotCreated) return {nullptr, TransportErrc::kRefused};
    auto created = inner_.CreateWriter(endpoint);
    if (perception && mode == PerceptionWriter::kWritesRefused && created.value) {
      created.value = std::make_unique<RefusingWriter>(std::move(created.value), nullptr);
    }
    if (visualization && created.value) {
      created.value = std::make_unique<RefusingWriter>(std::move(created.value), &g_visualization_refusals,
                                                       &g_visualization_passes);
    }
    return created;
  }
  Created<ara::com::transport::EventReader> CreateReader(const ara::com::transport::EventEndpoint& endpoint,
                                                         ara::com::transport::DataAvailable on_data) override {
    return inner_.CreateReader(endpoint, std::move(on_data));
  }
  Created<ara::com::transport::OfferToken> Offer(const std::string& service, const std::string& instance) override {
    return inner_.Offer(service, instance);
  }
  Created<ara::com::transport::OfferWatch> WatchOffers(const std::string& service,
                                                       ara::com::transport::OfferListener listener) override {
    return inner_.WatchOffers(service, std::move(listener));
  }
  std::vector<std::string> OfferedInstances(const std::string& service) override {
    return inner_.OfferedInstances(service);
  }

 private:
  ara::com::transport::InProcessTransport inner_;
};

class NodePipelines : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ara::com::internal::Runtime::Instance().SetTransport(std::make_unique<ScriptedTransport>());
  }
  void SetUp() override {
    g_perception_writer = PerceptionWriter::kNormal;
    g_visualization_refusals = 0;
    g_visualization_passes = 0;
    plat::camera::test::Reset();
    plat::camera::test::UseScript(true);
    plat::media_test::Reset();
    hal_test::Reset();
    mbuf_module_testing::ForgetHalInitialised();
    node_ = std::make_unique<RavuzaDeroviz>(MediaPipelineFactory());
  }
  void TearDown() override {
    if (node_) node_->stop();
    if (runner_.joinable()) runner_.join();
    node_.reset();
    sink_.reset();
    plat::camera::test::Reset();
    plat::media_test::Reset();
    hal_test::Reset();
    mbuf_module_testing::ForgetHalInitialised();
  }

  // The sink subscribes first; the node waits for it before its cameras open.
  void Start(const boost::property_tree::ptree& tree = CameraTree(), bool wait_for_reader = true) {
    camera_sink::Options options;
    options.print = false;
    options.keep = true;
    options.pool_blocks = 24;
    options.block_bytes = 640 * 480 * 3;
    sink_ = std::make_unique<camera_sink::CameraSink>(options, log_sink_logger_);
    ASSERT_TRUE(sink_->Start());
    if (wait_for_reader) node_->setReaderWait(30s);
    runner_ = std::thread([this, tree] { node_->run(tree); });
    ASSERT_TRUE(log_.WaitFor("Camera read data thread created", 1, 60s));
    ASSERT_TRUE(log_.WaitFor("initialize pipeline done", 4, 60s)) << "every encoder channel exists";
    if (!wait_for_reader) {
      // The pictures may have no reader: the H.265 images must.
      ASSERT_TRUE(test_support::WaitUntil(
          [this] { return node_->providers()->visualization.GetEvent().MatchedReaders() > 0; }, 60s));
    }
  }
  // One delivery of the cameras; returns once each of their workers has run it.
  void Deliver(const std::vector<std::uint32_t>& ids) {
    std::vector<std::size_t> cycles;
    for (const std::uint32_t id : ids) cycles.push_back(log_.Count(Cycle(id)));
    plat::camera::test::Deliver(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(log_.WaitFor(Cycle(ids[i]), cycles[i] + 1, 60s));
  }
  static std::string Cycle(std::uint32_t id) { return "Runtime test" + std::to_string(id) + ": "; }
  bool WaitSamples(std::size_t camera, std::uint32_t h265, std::uint32_t pictures) {
    return sink_->WaitUntil(
        [&](const camera_sink::CameraSink& s) {
          return s.H265Samples(camera) >= h265 && s.Pictures(camera) >= pictures;
        },
        60s);
  }
  std::vector<Received> Of(std::size_t camera, Received::Kind kind) const {
    std::vector<Received> found;
    for (Received& sample : sink_->Samples()) {
      if (sample.camera == camera && sample.kind == kind) found.push_back(std::move(sample));
    }
    return found;
  }
  void StopNode() {
    node_->stop();
    runner_.join();
  }
  int FreeBlocks(std::uint8_t slot) { return hal_test::FreeBlocks(node_->mbufModule(slot).pool()); }

  test_support::LogCapture log_;
  ara::log::Logger& log_sink_logger_ = ara::log::CreateLogger("SINK", "test sink", ara::log::LogLevel::kWarn);
  std::unique_ptr<RavuzaDeroviz> node_;
  std::thread runner_;
  std::unique_ptr<camera_sink::CameraSink> sink_;
};

TEST_F(NodePipelines, EachFramePublishesItsH265ImageAndItsPictureWithTheFramesFields) {
  const std::int64_t offset_s = (std::int64_t{1} << 32) + (std::int64_t{1} << 30);  // seconds above 2^32
  plat::camera::test::SetStampOffset(std::chrono::seconds(offset_s));
  Start(CameraTree({{6, Changes{{"encoderGopNumber", "2"}}}}));
  const auto before = std::chrono::system_clock::now();
  for (int frame = 0; frame < 5; ++frame) Deliver({6});
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(WaitSamples(2, 5, 5));
  const auto h265 = Of(2, Received::Kind::kH265);
  const auto pictures = Of(2, Received::Kind::kPicture);
  ASSERT_EQ(h265.size(), 5u);
  ASSERT_EQ(pictures.size(), 5u);
  const auto low32 = [=](std::chrono::system_clock::time_point t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() +
                                      offset_s);
  };
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(h265[k].tag, 20);
    EXPECT_EQ(h265[k].frame_id, "plat_camera_instance_71");
    EXPECT_EQ(h265[k].key_frame, k % 2 == 0) << "GOP 2: samples 1, 3, 5";
    EXPECT_FALSE(h265[k].bytes.empty());
    EXPECT_EQ(pictures[k].frame_id, "");
    EXPECT_EQ(pictures[k].data_length, 921600);
    EXPECT_EQ(pictures[k].bytes.size(), 921600u);
    // Both samples of a frame carry its stamp: the low 32 bits of seconds above 2^32.
    EXPECT_EQ(h265[k].sec, pictures[k].sec);
    EXPECT_EQ(h265[k].nsec, pictures[k].nsec);
    const auto sec = static_cast<std::uint32_t>(h265[k].sec);
    EXPECT_GE(sec, low32(before));
    EXPECT_LE(sec, low32(after) + 1);
  }
  EXPECT_EQ(Of(0, Received::Kind::kH265).size(), 0u) << "camera 6 is slot 2 only";
  for (std::uint8_t slot = 0; slot < 4; ++slot) EXPECT_EQ(FreeBlocks(slot), 20) << "every sent buffer is back";
  EXPECT_EQ(log_.Count("the stream's picture is"), 0u) << "the frame count agrees with the stream";
  StopNode();

  // The pictures are the camera's frames preprocessed, byte for byte.
  CamPreprocess reference(2);
  reference.init(CameraTree(), 4);
  ASSERT_EQ(reference.allocateMemory(), 0);
  for (std::uint64_t k = 0; k < 5; ++k) {
    std::vector<std::uint8_t> frame = testing_frames::CameraFrame(6, k);
    reference.currentInputAddress() = frame.data();
    ASSERT_EQ(reference.runPreprocessPipeline(false), 0);
    const auto* bgr = static_cast<const std::uint8_t*>(reference.bgrPicture().picture_address);
    EXPECT_TRUE(std::equal(pictures[k].bytes.begin(), pictures[k].bytes.end(), bgr)) << k;
  }
  EXPECT_EQ(log_.Count("camera 6: 5 frames processed, 0 not"), 1u);
  EXPECT_EQ(log_.Count("camera 6: H.265 images published: 5 of 5 frames"), 1u);
  EXPECT_EQ(log_.Count("camera 6: pictures published: 5 of 5 frames"), 1u);
  EXPECT_EQ(log_.Count("camera 4: H.265 images published: 0 of 0 frames"), 1u);
}

TEST_F(NodePipelines, ARefusedPerceptionSampleGivesItsBufferBackOnce) {
  g_perception_writer = PerceptionWriter::kWritesRefused;
  Start(CameraTree(), false);
  for (int frame = 0; frame < 3; ++frame) Deliver({4});
  ASSERT_TRUE(WaitSamples(0, 3, 0));
  EXPECT_EQ(sink_->Pictures(0), 0u);
  EXPECT_EQ(log_.Count(") refused by the transport"), 3u);
  EXPECT_EQ(log_.Count("perception pipeline completed successfully"), 0u) << "no sample reached a receiver";
  EXPECT_EQ(FreeBlocks(0), 20);
  EXPECT_EQ(log_.Count("free Mbuf error"), 0u) << "each buffer goes back exactly once";
  StopNode();
  EXPECT_EQ(log_.Count("camera 4: pictures published: 0 of 3 frames; refused by the transport: 3 (frames 0-2)"), 1u);
  EXPECT_EQ(log_.Count("camera 4: H.265 images published: 3 of 3 frames"), 1u);
}

// The picture's buffer is viewed once by the send: a view the platform refuses keeps the picture from the
// receivers (never a short one), counts it and says so once; a buffer that does not go back to its pool after the
// send is said once and counted, and the pool stays short of it alone.
TEST_F(NodePipelines, AnUnreadableOrUnreturnedPictureBufferIsCountedAndNoPictureIsShort) {
  struct Fault {
    hal_test::HalCall call;
    int after;  // calls of that kind on camera 4's pool before it fails: 1 passes the fill, 0 fails the first
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;  // each fails once
    std::uint32_t pictures;
    int free_blocks;
    std::vector<const char*> lines;  // each said once
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"data pointer",
       {{hal_test::HalCall::kGetDataPtr, 1}},
       2,
       20,
       {"camera 4: picture of frame 1 not sent: its memory buffer cannot be read (result 0xe1)",
        "camera 4: pictures sent again at frame 2 (1 not sent, their memory buffer not readable)"},
       "camera 4: pictures published: 2 of 3 frames; buffer not readable: 1 (frame 1)"},
      {"data length",
       {{hal_test::HalCall::kGetDataLen, 1}},
       2,
       20,
       {"camera 4: picture of frame 1 not sent: its memory buffer cannot be read (result 0xe1)"},
       "camera 4: pictures published: 2 of 3 frames; buffer not readable: 1 (frame 1)"},
      {"return after the send",
       {{hal_test::HalCall::kFree, 0}},
       3,
       19,
       {"camera 4: a memory buffer did not go back to its pool (halMbufFree result 0xe1); the pool is short of 1 of "
        "its 20 blocks",
        "camera 4: memory buffers go back to their pool again; the pool is short of 1 of its 20 blocks",
        "camera 4: memory buffers that did not go back to the pool: 1 of 20 (halMbufFree result 0xe1)"},
       "camera 4: pictures published: 3 of 3 frames"},
      // The fill fails, and the node's own return of the buffer it took fails too: counted like a sent one's.
      {"the node's own return",
       {{hal_test::HalCall::kGetDataPtr, 0}, {hal_test::HalCall::kFree, 0}},
       2,
       19,
       {"free Mbuf error, error code is: 225",
        "camera 4: a memory buffer did not go back to its pool (halMbufFree result 0xe1); the pool is short of 1 of "
        "its 20 blocks",
        "camera 4: memory buffers go back to their pool again; the pool is short of 1 of its 20 blocks",
        "camera 4: memory buffers that did not go back to the pool: 1 of 20 (halMbufFree result 0xe1)"},
       "camera 4: pictures published: 2 of 3 frames; no memory buffer: 1 (frame 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    Start();
    Deliver({4});
    ASSERT_TRUE(WaitSamples(0, 1, 1)) << "the sink's receiving is done before a failure is armed";
    ASSERT_TRUE(test_support::WaitUntil([&] { return FreeBlocks(0) == 20; }, 60s)) << "and the first buffer is back";
    for (const Fault& fault : c.faults) {
      hal_test::FailNextInPool(fault.call, node_->mbufModule(0).pool(), 1, 0xE1, fault.after);
    }
    Deliver({4});
    Deliver({4});
    ASSERT_TRUE(WaitSamples(0, 3, c.pictures));
    StopNode();
    const auto pictures = Of(0, Received::Kind::kPicture);
    EXPECT_EQ(pictures.size(), c.pictures);
    for (const Received& picture : pictures) {
      EXPECT_EQ(picture.bytes.size(), static_cast<std::size_t>(picture.data_length)) << "no picture is short";
      EXPECT_EQ(picture.data_length, 640 * 480 * 3);
    }
    for (const Fault& fault : c.faults) {
      EXPECT_EQ(hal_test::ForcedFailuresTaken(fault.call, node_->mbufModule(0).pool()), 1);
    }
    for (const char* line : c.lines) EXPECT_EQ(log_.Count(line), 1u) << line;
    const auto summaries = log_.With(c.summary);
    ASSERT_EQ(summaries.size(), 1u) << c.summary;
    EXPECT_EQ(summaries[0].message.substr(summaries[0].message.find(c.summary)), c.summary);
    EXPECT_EQ(FreeBlocks(0), c.free_blocks);
    EXPECT_EQ(Of(0, Received::Kind::kH265).size(), 3u) << "the H.265 images go on";
  }
}

// A stream the encoder does not take back is counted for its camera: said once, and its count at the stop; the
// frames' images were published all the same, and the other cameras are not named.
TEST_F(NodePipelines, StreamsTheEncoderDoesNotTakeBackAreCountedForTheirCameraAndSaidOnce) {
  Start();
  Deliver({5});
  ASSERT_TRUE(WaitSamples(1, 1, 1));
  ASSERT_TRUE(plat::media_test::FailNext("mpe_venc_release_stream", 2, MPE_ERR_FORCED));
  for (int frame = 1; frame < 4; ++frame) Deliver({5});
  ASSERT_TRUE(WaitSamples(1, 4, 4));
  Deliver({6});
  ASSERT_TRUE(WaitSamples(2, 1, 1));
  StopNode();
  EXPECT_EQ(log_.Count("camera 5: the encoder did not take back the H.265 stream of a frame (mpe_venc_release_stream "
                       "result 0xdff); such streams are counted and given at the stop"),
            1u);
  const auto summaries = log_.With("H.265 streams that did not go back to the encoder");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_NE(summaries[0].message.find("camera 5: H.265 streams that did not go back to the encoder: 2 "
                                      "(mpe_venc_release_stream result 0xdff)"),
            std::string::npos)
      << summaries[0].message;
  EXPECT_EQ(summaries[0].level, ara::log::LogLevel::kWarn);
  EXPECT_EQ(log_.Count("mpe_venc_release_stream failed"), 0u) << "no bare line per frame";
  EXPECT_EQ(log_.Count("camera 5: H.265 images published: 4 of 4 frames"), 1u);
  EXPECT_EQ(log_.Count("camera 6: H.265 images published: 1 of 1 frames"), 1u);
}

// A service that cannot be offered ends the start: no camera opens, so no frame is taken only to be counted as not
// offered.
TEST_F(NodePipelines, APerceptionServiceThatCannotBeOfferedOpensNoCamera) {
  g_perception_writer = PerceptionWriter::kNotCreated;
  EXPECT_FALSE(node_->run(CameraTree()));
  EXPECT_EQ(log_.Count("Cannot start: Cam2CamPerceptionStruct offer failed (communication failure) @ "
                       "nimbra/nimbra/Orbis2OrbisPerceptionPPort"),
            1u);
  EXPECT_EQ(log_.Count("Camera read data thread created"), 0u);
  EXPECT_EQ(log_.Count("initialize pipeline done"), 0u);
  EXPECT_EQ(log_.Count("frames processed"), 0u) << "no summary of cameras that never ran";
}

// A camera whose media system or VPC channel cannot be set up could preprocess no frame: its worker ends the run,
// which fails, instead of counting every picture as failed in preprocessing.
TEST_F(NodePipelines, ACameraWhoseMediaSetUpFailsEndsTheRun) {
  for (const char* call : {"mpe_sys_init", "mpe_vpc_sys_create_chn"}) {
    SCOPED_TRACE(call);
    TearDown();
    SetUp();
    log_.Clear();
    ASSERT_TRUE(plat::media_test::FailNext(call, 1, MPE_ERR_FORCED, 2));
    std::atomic<bool> ran{true};
    runner_ = std::thread([this, &ran] { ran = node_->run(CameraTree()); });
    EXPECT_TRUE(log_.WaitFor("its pipelines cannot run (set-up failed with result 0xdff); stopping", 1, 60s));
    StopNode();
    EXPECT_FALSE(ran);
    EXPECT_EQ(log_.Count("its pipelines cannot run"), 1u);
  }
}

TEST_F(NodePipelines, FailuresOfOneStageLeaveTheOtherSampleOfTheFrame) {
  struct Case {
    const char* name;
    std::function<void()> inject;  // before the second of three frames
    std::uint32_t h265;
    std::uint32_t pictures;
    std::vector<const char*> lines;
    const char* summary;  // the camera's closing line of the lost sample's kind
  };
  const std::vector<Case> cases = {
      {"preprocessing",
       [] { plat::media_test::FailNext("mpe_vpc_convert_color", 1); },
       3,
       2,
       {"image converting to BGR error with result: 0x", "perception pipeline failed"},
       "camera 4: pictures published: 2 of 3 frames; failed in preprocessing: 1 (frame 1)"},
      {"send_frame",
       [] { plat::media_test::FailNext("mpe_venc_send_frame", 1); },
       2,
       3,
       {"image H.265 encoding error with result: 0x", "encoder pipeline failed"},
       "camera 4: H.265 images published: 2 of 3 frames; failed at the encoder: 1 (frame 1)"},
      {"exhausted pool",
       [] { hal_test::FailNext(hal_test::HalCall::kAllocByPool, 1, HAL_ERR_POOL_EXHAUSTED); },
       3,
       2,
       {"Allocate Mbuf error, error code is: 2820"},
       "camera 4: pictures published: 2 of 3 frames; no memory buffer: 1 (frame 1)"},
      // The status query follows a wait that timed out: the stream comes in its own step.
      {"event wait time-out",
       [] { plat::media_test::FailNext("mpe_sys_wait_epoll", 1, MPE_ERR_TIMEOUT); },
       3,
       3,
       {"no encoder stream event within 1000 ms"},
       "camera 4: H.265 images published: 3 of 3 frames"},
      // The stream stays in the encoder and comes with the next step, the next frame's or the worker's own poll.
      {"status query",
       [] { plat::media_test::FailNext("mpe_venc_query_status", 1); },
       3,
       3,
       {"mpe_venc_query_status failed with result", "camera 4: H.265 image of frame 1 published late"},
       "camera 4: H.265 images published: 3 of 3 frames, 1 of them late (frame 1)"},
      {"stream fetch",
       [] { plat::media_test::FailNext("mpe_venc_get_stream", 1); },
       3,
       3,
       {"mpe_venc_get_stream failed with result", "camera 4: H.265 image of frame 1 published late"},
       "camera 4: H.265 images published: 3 of 3 frames, 1 of them late (frame 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    Start(CameraTree({{4, Changes{{"encoderGopNumber", "2"}}}}));
    Deliver({4});
    ASSERT_TRUE(WaitSamples(0, 1, 1)) << "the sink's receiving is done before a failure is armed";
    c.inject();
    Deliver({4});
    Deliver({4});
    ASSERT_TRUE(WaitSamples(0, c.h265, c.pictures));
    for (const char* line : c.lines) EXPECT_GE(log_.Count(line), 1u) << line;
    const auto h265 = Of(0, Received::Kind::kH265);
    const auto pictures = Of(0, Received::Kind::kPicture);
    EXPECT_EQ(h265.size(), c.h265);
    EXPECT_EQ(pictures.size(), c.pictures);
    // No H.265 sample comes a frame late: each carries the stamp of a frame whose picture carries it too (the
    // pictures of every frame arrive where the H.265 one is missing).
    if (c.pictures == 3) {
      for (const Received& image : h265) {
        EXPECT_TRUE(std::any_of(pictures.begin(), pictures.end(),
                                [&](const Received& p) { return p.sec == image.sec && p.nsec == image.nsec; }));
      }
      EXPECT_EQ(h265.back().nsec, pictures.back().nsec);
    }
    if (c.h265 == 3 && c.pictures == 3) {
      // Also a late image is its own frame's and comes before the next one's: every frame in order, GOP 2 kept.
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(h265[k].sec, pictures[k].sec) << k;
        EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << k;
        EXPECT_EQ(h265[k].key_frame, k % 2 == 0) << k;
      }
      EXPECT_EQ(log_.Count("the stream's picture is"), 0u) << "the frame count moved with the late stream";
    }
    if (std::string(c.name) == "send_frame") {
      // The encoder never saw the frame: it and the count of encoded frames both go on from there.
      EXPECT_TRUE(h265[0].key_frame);
      EXPECT_FALSE(h265[1].key_frame);
      EXPECT_EQ(log_.Count("the stream's picture is"), 0u);
    }
    EXPECT_EQ(FreeBlocks(0), 20);
    StopNode();
    // The whole closing line: an image published late, or a reason more, would follow the text.
    const auto summaries = log_.With(c.summary);
    ASSERT_EQ(summaries.size(), 1u) << c.summary;
    EXPECT_EQ(summaries[0].message.substr(summaries[0].message.find(c.summary)), c.summary);
  }
}

// The camera's last frame: its stream not out of the encoder in its own step is fetched on the worker's own
// time-out and published without a next frame or a stop; one that never comes is given up when the camera stops
// and named in the summary. An encoder that hands out no stream at all keeps FramesInFlight::kCapacity frames and
// their camera buffers; the later frames are not sent to it, and the camera, whose ring holds those buffers
// besides, drops none.
TEST_F(NodePipelines, AStreamLeftInTheEncoderByTheLastFrameComesWithoutANextFrameOrIsNamed) {
  struct Case {
    const char* name;
    int failed_fetches;  // of the second frame's step and every later try
    int frames;          // delivered from the second on
    std::uint32_t h265;  // before the stop
    const char* line;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"fetched by the worker", 1, 1, 2, "camera 4: H.265 image of frame 1 published late",
       "camera 4: H.265 images published: 2 of 2 frames, 1 of them late (frame 1)"},
      {"never came", 1000000, 1, 1, "camera 4: the H.265 stream of frame 1 never came from the encoder",
       "camera 4: H.265 images published: 1 of 2 frames; left in the encoder: 1 (frame 1)"},
      {"the in-flight limit", 1000000, 6, 1, "encoder channel 0 has 4 frames without a stream; frame 5 not sent",
       "camera 4: H.265 images published: 1 of 7 frames; not sent to the encoder (in-flight limit): 2 (frames 5-6); "
       "left in the encoder: 4 (frames 1-4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    log_.Clear();
    Start(CameraTree({{4, Changes{{"encoderGopNumber", "2"}}}}));
    Deliver({4});
    ASSERT_TRUE(WaitSamples(0, 1, 1));
    plat::media_test::FailNext("mpe_venc_get_stream", c.failed_fetches);
    for (int k = 0; k < c.frames; ++k) Deliver({4});
    ASSERT_TRUE(WaitSamples(0, c.h265, static_cast<std::uint32_t>(1 + c.frames)));
    if (c.h265 == 1) {
      // A try on the worker's own time-out came and failed: the stream is still in the encoder.
      ASSERT_TRUE(log_.WaitFor("mpe_venc_get_stream failed with result", 2, 60s));
    }
    StopNode();
    EXPECT_EQ(log_.Count(c.line), 1u);
    const auto summaries = log_.With(c.summary);
    ASSERT_EQ(summaries.size(), 1u) << c.summary;
    EXPECT_EQ(summaries[0].message.substr(summaries[0].message.find(c.summary)), c.summary);
    EXPECT_EQ(plat::camera::test::DroppedFrames(4), 0u);
    const auto h265 = Of(0, Received::Kind::kH265);
    const auto pictures = Of(0, Received::Kind::kPicture);
    ASSERT_EQ(h265.size(), c.h265);
    for (std::size_t k = 0; k < h265.size(); ++k) {
      EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << k;
      EXPECT_EQ(h265[k].key_frame, k % 2 == 0) << k;
    }
    EXPECT_EQ(log_.Count("the ledger does not balance"), 0u);
  }
}

TEST_F(NodePipelines, AnEncoderThatEchoesNoTimeStampStillHasEveryFramePublishedWithItsOwnStamps) {
  plat::media_test::SetZeroStreamPts(true);
  Start(CameraTree({{5, Changes{{"encoderGopNumber", "2"}}}}));
  for (int frame = 0; frame < 4; ++frame) Deliver({5});
  ASSERT_TRUE(WaitSamples(1, 4, 4));
  const auto h265 = Of(1, Received::Kind::kH265);
  const auto pictures = Of(1, Received::Kind::kPicture);
  ASSERT_EQ(h265.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(h265[k].sec, pictures[k].sec) << k;
    EXPECT_EQ(h265[k].nsec, pictures[k].nsec) << k;
    EXPECT_EQ(h265[k].key_frame, k % 2 == 0) << k;
  }
  EXPECT_EQ(log_.Count("encoder pipeline failed"), 0u);
}

// A refused image leaves its receivers without a reference: the camera's P pictures wait for its next key frame.
TEST_F(NodePipelines, ARefusedH265ImageIsAWarningAndTheCamerasPPicturesWaitForItsNextKeyFrame) {
  g_visualization_refusals = 1;  // the first image: a key frame
  Start(CameraTree({{4, Changes{{"encoderGopNumber", "2"}}}}));
  for (int frame = 0; frame < 4; ++frame) Deliver({4});
  ASSERT_TRUE(WaitSamples(0, 2, 4));
  EXPECT_EQ(log_.Count("H.265 image of camera 4 (frame 0) refused by the transport"), 1u);
  EXPECT_EQ(log_.Count("camera 4: frame 0 did not reach the receivers; withholding"), 1u);
  EXPECT_EQ(log_.Count("camera 4: key frame at frame 2, H.265 images published again (1 withheld so far)"), 1u);
  EXPECT_EQ(log_.Count("encoder pipeline completed successfully with id: 4"), 2u) << "frames 2 and 3 only";
  EXPECT_EQ(log_.Count("the stream's picture is"), 0u) << "the frame count moved with every stream";
  StopNode();
  const auto h265 = Of(0, Received::Kind::kH265);
  const auto pictures = Of(0, Received::Kind::kPicture);
  ASSERT_EQ(h265.size(), 2u);
  EXPECT_TRUE(h265[0].key_frame);
  EXPECT_EQ(h265[0].nsec, pictures[2].nsec);
  EXPECT_FALSE(h265[1].key_frame);
  EXPECT_EQ(h265[1].nsec, pictures[3].nsec);
  EXPECT_EQ(node_->providers()->visualization.FailedSends(), 1u) << "the withheld P picture was never sent";
  EXPECT_EQ(log_.Count("camera 4: H.265 images published: 2 of 4 frames; withheld: 1 (frame 1); refused by the "
                       "transport: 1 (frame 0)"),
            1u);
}

// A stream whose pack cannot be published (its offset passes its length) is dropped: the camera's P pictures are
// withheld until its next key frame, said once, and counted in the summary.
TEST_F(NodePipelines, AStreamThatCannotBePublishedWithholdsTheCamerasPPicturesUntilItsNextKeyFrame) {
  Start(CameraTree({{4, Changes{{"encoderGopNumber", "3"}}}}));
  Deliver({4});
  plat::media_test::SetPackOffset(0, 1u << 30);
  Deliver({4});
  plat::media_test::SetPackOffset(0, 0);
  for (int frame = 2; frame < 5; ++frame) Deliver({4});
  ASSERT_TRUE(WaitSamples(0, 3, 5));
  StopNode();
  EXPECT_EQ(log_.Count("camera 4: the H.265 stream of frame 1 cannot be published; withholding"), 1u);
  EXPECT_EQ(log_.Count("camera 4: key frame at frame 3, H.265 images published again (1 withheld so far)"), 1u);
  EXPECT_EQ(log_.Count("camera 4: H.265 images published: 3 of 5 frames; failed at the encoder: 1 (frame 1); "
                       "withheld: 1 (frame 2)"),
            1u);
  EXPECT_EQ(log_.Count("the stream's picture is"), 0u) << "the frame count moved with the dropped stream";
  const auto h265 = Of(0, Received::Kind::kH265);
  const auto pictures = Of(0, Received::Kind::kPicture);
  ASSERT_EQ(h265.size(), 3u);
  ASSERT_EQ(pictures.size(), 5u);
  const std::size_t published[] = {0, 3, 4};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(h265[k].nsec, pictures[published[k]].nsec) << k;
    EXPECT_EQ(h265[k].key_frame, published[k] % 3 == 0) << k;
  }
}

TEST_F(NodePipelines, HostModeEncodesNoFrameAndThePicturesGoOn) {
  plat::media_test::SetRunMode(ACC_HOST);
  Start();
  for (int frame = 0; frame < 2; ++frame) Deliver({5});
  ASSERT_TRUE(WaitSamples(1, 0, 2));
  EXPECT_EQ(sink_->H265Samples(1), 0u);
  EXPECT_EQ(log_.Count("ACC_HOST mode is not supported"), 2u);
  EXPECT_EQ(log_.Count("encoder pipeline failed"), 2u);
  StopNode();
  EXPECT_EQ(log_.Count("camera 5: H.265 images published: 0 of 2 frames; failed at the encoder: 2 (frames 0-1)"), 1u);
  EXPECT_EQ(log_.Count("camera 5: pictures published: 2 of 2 frames"), 1u);
}

TEST_F(NodePipelines, PackOffsetsCutTheirBytesAndAllPacksAreJoined) {
  Start();
  plat::media_test::SetPackOffset(3, 10);
  Deliver({7});
  ASSERT_TRUE(WaitSamples(3, 1, 1));
  const auto sent = plat::media_test::Calls("mpe_venc_send_frame");
  const auto encoded = std::find_if(sent.rbegin(), sent.rend(), [](const plat::media_test::CallRecord& r) {
    return plat::media_test::Argument(r, "chn") == "3";
  });
  ASSERT_NE(encoded, sent.rend());
  const std::size_t bytes = std::stoul(plat::media_test::Argument(*encoded, "bytes").value_or("0"));
  EXPECT_EQ(Of(3, Received::Kind::kH265)[0].bytes.size(), bytes - 10);
}

TEST_F(NodePipelines, AMalformedPictureSampleGivesTheBufferItWasReceivedInBack) {
  Start();
  const HalBuffPoolAttr attr{0, 0, 64, 1, 32, {}, 0, {}};
  HalBuffPoolHandle sender_pool = nullptr;
  ASSERT_EQ(halBuffCreatePool(&attr, &sender_pool), HAL_OK);
  perception::Cam2CamPerceptionStruct frame;
  frame.cameraIndex = 1;
  ASSERT_EQ(halMbufAllocByPool(sender_pool, &frame.rawData), HAL_OK);
  ASSERT_EQ(halMbufSetDataLen(frame.rawData, 16), HAL_OK);
  std::vector<std::uint8_t> good = fields::Serialize(frame);
  ASSERT_EQ(halMbufFree(frame.rawData), HAL_OK);
  std::vector<std::uint8_t> malformed = good;
  malformed.push_back(0);  // a byte after the buffer's block: found only once the buffer was adopted
  auto writer = ara::com::internal::Runtime::Instance().Transport().CreateWriter(
      {vexa::ap::orbisperservice::kRavuzaDerovizPerceptionServiceDescription.ServiceId(), "1", 41953, 16});
  ASSERT_NE(writer.value, nullptr);
  ASSERT_EQ(writer.value->Write(malformed.data(), malformed.size()), TransportErrc::kOk);
  ASSERT_EQ(writer.value->Write(good.data(), good.size()), TransportErrc::kOk);
  ASSERT_TRUE(WaitSamples(1, 0, 1));
  EXPECT_EQ(Of(1, Received::Kind::kPicture)[0].bytes.size(), 16u);
  EXPECT_EQ(hal_test::FreeBlocks(sink_->receivePool()), 24) << "neither sample keeps a block of the sink's pool";
}

// A camera's closing line of one kind of output: "camera 4: pictures published: 5 of 6 frames; failed in
// preprocessing: 1 (frame 3)".
struct Account {
  std::uint64_t published = 0;
  std::uint64_t frames = 0;
  std::uint64_t lost = 0;  // by every reason together
  std::map<std::string, std::uint64_t> reasons;  // "no memory buffer" -> 2
  std::string line;

  std::uint64_t Lost(const char* reason) const {
    const auto found = reasons.find(reason);
    return found == reasons.end() ? 0 : found->second;
  }
};

std::optional<Account> FindAccount(const test_support::LogCapture& log, std::uint32_t camera_id, const char* kind) {
  const std::string prefix = "camera " + std::to_string(camera_id) + ": " + kind + " published: ";
  const auto lines = log.With(prefix);
  if (lines.size() != 1) return std::nullopt;
  Account account;
  account.line = lines[0].message.substr(lines[0].message.find(prefix));
  const std::string text = account.line.substr(prefix.size());
  unsigned long long published = 0;
  unsigned long long frames = 0;
  if (std::sscanf(text.c_str(), "%llu of %llu frames", &published, &frames) != 2) return std::nullopt;
  account.published = published;
  account.frames = frames;
  // "; <reason>: <count> (frames ...)" for each reason.
  for (std::size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 2)) {
    const std::size_t colon = text.find(": ", at);
    if (colon == std::string::npos) return std::nullopt;
    const std::uint64_t count = std::stoull(text.substr(colon + 2));
    account.reasons[text.substr(at + 2, colon - at - 2)] += count;
    account.lost += count;
  }
  return account;
}

// Each frame the camera stand-in handed out: (camera id, sequence) -> "seconds.nanoseconds", from its call record.
std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>> FrameStamps() {
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>> stamps;
  for (const auto& call : plat::camera::test::Calls()) {
    unsigned id = 0;
    int result = -1;
    if (call.call != "CameraGetData" ||
        std::sscanf(call.text.c_str(), "CameraGetData id=%u result=%d", &id, &result) != 2 || result != 0) {
      continue;
    }
    const std::size_t seq_at = call.text.find(" seq=");
    const std::size_t stamps_at = call.text.find(" stamps=");
    if (seq_at == std::string::npos || stamps_at == std::string::npos) continue;
    std::istringstream sequences(call.text.substr(seq_at + 5, stamps_at - seq_at - 5));
    std::istringstream times(call.text.substr(stamps_at + 8));
    std::string sequence;
    std::string time;
    while (std::getline(sequences, sequence, ',') && std::getline(times, time, ',')) {
      const std::size_t dot = time.find('.');
      stamps[{id, std::stoull(sequence)}] = {std::stoull(time.substr(0, dot)), std::stoull(time.substr(dot + 1))};
    }
  }
  return stamps;
}

// The frame numbers that the pattern wrote into each picture of H.265 streams (files of `width` x `height`
// pictures; an empty one has none), decoded by one ffmpeg; `errors` gets what it said.
std::vector<std::vector<std::uint32_t>> DecodedFrameNumbers(const std::vector<std::string>& streams,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::string* errors) {
  std::vector<std::string> argv = {FFMPEG_PROGRAM, "-nostdin", "-v", "error"};
  std::vector<std::string> outputs;
  std::vector<std::size_t> decoded;  // which streams
  for (std::size_t i = 0; i < streams.size(); ++i) {
    struct stat info {};
    if (::stat(streams[i].c_str(), &info) != 0 || info.st_size == 0) continue;
    argv.insert(argv.end(), {"-f", "hevc", "-i", streams[i]});
    decoded.push_back(i);
  }
  for (std::size_t n = 0; n < decoded.size(); ++n) {
    outputs.push_back(streams[decoded[n]] + ".gray");
    argv.insert(argv.end(), {"-map", std::to_string(n) + ":v", "-f", "rawvideo", "-pix_fmt", "gray", "-y", outputs[n]});
  }
  std::vector<std::vector<std::uint32_t>> numbers(streams.size());
  errors->clear();
  if (decoded.empty()) return numbers;
  test_support::ChildProcess ffmpeg(argv, {}, test_support::ErrorStream::kSeparate);
  const int status = ffmpeg.Wait(std::chrono::minutes(2));
  *errors = ffmpeg.Errors();
  if (status != 0) *errors += " (exit " + std::to_string(status) + ")";
  std::vector<std::uint8_t> picture(std::size_t{width} * height);
  for (std::size_t n = 0; n < decoded.size(); ++n) {
    std::ifstream in(outputs[n], std::ios::binary);
    while (in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(picture.size()))) {
      numbers[decoded[n]].push_back(plat::camera::test::ReadPatternSequence(picture.data(), width, height));
    }
  }
  return numbers;
}

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

// Seeded random mixes of encoder and VPC failures (event waits, status queries, stream fetches, stream releases,
// sends, crops, colour conversions and their waits, and now and then a camera without an event watch or an
// encoder that echoes no time stamp), memory-buffer faults of one camera's pool (exhausted, a buffer that cannot
// be filled or read for the send, a buffer that does not go back) and refused H.265 images through the node, four
// cameras at once.
// For every seed and camera: every frame delivered is published or counted by reason in the camera's summary,
// for the H.265 images and for the pictures, and the sink got exactly the published ones, each picture of its
// length; the pictures lost for a buffer are the pool's failed calls, one each; the pool comes back full but for
// the returns that failed, which the summary counts; the published H.265 stream decodes; and every image is its
// own frame's: the frame number the pattern wrote into its picture is the frame whose stamp it carries. Over the
// default seeds every reason of the fault mix is met. Cameras of 320 x 240 keep each seed short.
TEST_F(NodePipelines, SeededEncoderAndVpcFailuresLeaveEveryFrameAccountedAndEveryImageItsOwnFrames) {
  // Each seed starts and stops a node: few seeds, each with a longer run and more failures. A longer search:
  // NIMBRA_NODE_SEEDS=<count> seeds from NIMBRA_NODE_SEED_BASE=<first>; a seed that fails joins the fixed ones.
  constexpr int kFrames = 10;
  const std::uint64_t seed_count = EnvNumber("NIMBRA_NODE_SEEDS", 24);
  const std::uint64_t seed_base = EnvNumber("NIMBRA_NODE_SEED_BASE", 1);
  // Seeds that once failed, kept as fixed cases.
  std::vector<std::uint64_t> seeds = {};
  for (std::uint64_t seed = seed_base; seed < seed_base + seed_count; ++seed) seeds.push_back(seed);
  constexpr std::uint32_t kW = 320;
  constexpr std::uint32_t kH = 240;
  std::vector<plat::camera::CameraAccessConfig> table = CameraTable();
  std::map<std::uint32_t, Changes> small;
  for (auto& row : table) {
    row.width = kW;
    row.height = kH;
    small[row.cameraId] = Changes{{"inputImageWidth", std::to_string(kW)},
                                  {"inputImageHeight", std::to_string(kH)},
                                  {"outputImageWidth", "64"},
                                  {"outputImageHeight", "48"},
                                  {"cropTopOffset", "8"},
                                  {"cropLeftOffset", "8"},
                                  {"encoderGopNumber", "3"}};
  }
  struct Fault {
    const char* call;  // a call of the media or the buffer stand-in (on one camera's pool), or kImageRefused
    std::int32_t code;
    int most;  // times in a row, at most
  };
  const std::map<std::string, hal_test::HalCall> pool_calls = {
      {"halMbufAllocByPool", hal_test::HalCall::kAllocByPool}, {"halMbufGetDataPtr", hal_test::HalCall::kGetDataPtr},
      {"halMbufGetDataLen", hal_test::HalCall::kGetDataLen},   {"halMbufSetDataLen", hal_test::HalCall::kSetDataLen},
      {"halMbufFree", hal_test::HalCall::kFree},
  };
  // The picture-buffer calls whose failure costs the frame's picture ("no memory buffer" or "buffer not readable").
  const hal_test::HalCall buffer_calls[] = {hal_test::HalCall::kAllocByPool, hal_test::HalCall::kGetDataPtr,
                                            hal_test::HalCall::kGetDataLen, hal_test::HalCall::kSetDataLen};
  // The transport refuses H.265 images.
  constexpr const char* kImageRefused = "CameraH265Image write";
  const Fault faults[] = {
      {"mpe_sys_wait_epoll", MPE_ERR_TIMEOUT, 3},        {"mpe_sys_wait_epoll", MPE_ERR_FORCED, 3},
      {"mpe_venc_query_status", MPE_ERR_FORCED, 40},     {"mpe_venc_get_stream", MPE_ERR_FORCED, 40},
      {"mpe_venc_get_stream", MPE_ERR_NO_STREAM, 3},     {"mpe_venc_send_frame", MPE_ERR_FORCED, 3},
      {"mpe_venc_release_stream", MPE_ERR_FORCED, 3},    {"mpe_vpc_crop_resize", MPE_ERR_FORCED, 3},
      {"mpe_vpc_convert_color", MPE_ERR_FORCED, 2},      {"mpe_vpc_get_process_result", MPE_ERR_FORCED, 3},
      {"halMbufAllocByPool", HAL_ERR_POOL_EXHAUSTED, 3}, {kImageRefused, 0, 2},
      {"halMbufGetDataPtr", HAL_ERR_FORCED, 2},          {"halMbufGetDataLen", HAL_ERR_FORCED, 2},
      {"halMbufSetDataLen", HAL_ERR_FORCED, 1},          {"halMbufFree", HAL_ERR_FORCED, 3},
  };
  // Reasons met over the seeds, of both kinds; the default seeds meet every reason of the fault mix.
  std::set<std::string> reasons_met;
  const char* const mix_reasons[] = {"not sent to the encoder (in-flight limit)", "failed at the encoder", "withheld",
                                     "refused by the transport", "failed in preprocessing", "no memory buffer",
                                     "buffer not readable"};
  // Set-up calls whose failure leaves the first camera to make them without an event watch.
  const char* const watch_faults[] = {"mpe_sys_ctl_epoll", "mpe_sys_create_epoll", "mpe_venc_get_fd"};
  test_support::ScratchDir dir("node_property");
  for (const std::uint64_t seed : seeds) {
    TearDown();
    SetUp();
    log_.Clear();
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    std::string mix;
    if (const std::uint32_t watch = random() % 6; watch < 3) {
      plat::media_test::FailNext(watch_faults[watch], 1);  // one camera fetches by polling
      mix += std::string(" ") + watch_faults[watch];
    }
    if (random() % 4 == 0) {
      plat::media_test::SetZeroStreamPts(true);  // the pairing of streams and frames cannot lean on the echo
      mix += " pts=0";
    }
    const int injections = 2 + static_cast<int>(random() % 5);
    bool refusing = false;
    struct PoolFault {
      hal_test::HalCall call;
      std::uint8_t slot;
      int times;
      std::int32_t code;
      int after;
    };
    std::vector<PoolFault> pool_faults;  // armed once the pools exist
    for (int i = 0; i < injections; ++i) {
      const Fault& fault = faults[random() % (sizeof faults / sizeof faults[0])];
      const int times = 1 + static_cast<int>(random() % static_cast<std::uint32_t>(fault.most));
      const int after = static_cast<int>(random() % (4 * kFrames));
      const std::string call = fault.call;
      if (call == kImageRefused) {
        if (refusing) continue;  // one run of refusals per seed
        refusing = true;
        g_visualization_passes = after;
        g_visualization_refusals = times;
      } else if (const auto on_pool = pool_calls.find(call); on_pool != pool_calls.end()) {
        const auto slot = static_cast<std::uint8_t>(random() % 4);
        pool_faults.push_back({on_pool->second, slot, times, fault.code, after / 4});
        mix += " camera " + std::to_string(slot + 4);
      } else {
        ASSERT_TRUE(plat::media_test::FailNext(call, times, fault.code, after)) << call;
      }
      mix += " " + call + ":" + std::to_string(times) + ":" + std::to_string(fault.code) + ":" + std::to_string(after);
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + mix);
    node_->setCameraTable(table);
    Start(CameraTree(small));
    for (const PoolFault& fault : pool_faults) {
      hal_test::FailNextInPool(fault.call, node_->mbufModule(fault.slot).pool(), fault.times, fault.code, fault.after);
    }
    for (int k = 0; k < kFrames; ++k) Deliver({4, 5, 6, 7});
    StopNode();
    EXPECT_EQ(log_.Count("the ledger does not balance"), 0u);
    const auto stamps = FrameStamps();
    std::vector<std::string> streams;
    std::vector<std::vector<Received>> images(4);
    for (std::uint32_t camera = 0; camera < 4; ++camera) {
      const std::uint32_t id = camera + 4;
      SCOPED_TRACE("camera " + std::to_string(id));
      EXPECT_EQ(
          log_.Count("camera " + std::to_string(id) + ": " + std::to_string(kFrames) + " frames processed, 0 not"), 1u);
      const std::optional<Account> h265 = FindAccount(log_, id, "H.265 images");
      const std::optional<Account> pictures = FindAccount(log_, id, "pictures");
      ASSERT_TRUE(h265 && pictures) << "both closing lines";
      for (const Account& account : {*h265, *pictures}) {
        EXPECT_EQ(account.frames, static_cast<std::uint64_t>(kFrames)) << account.line;
        EXPECT_EQ(account.published + account.lost, account.frames) << account.line;
        for (const auto& reason : account.reasons) reasons_met.insert(reason.first);
      }
      // The pool's failed calls, each a picture; its failed returns, each a block it is short of.
      const HalBuffPoolHandle pool = node_->mbufModule(static_cast<std::uint8_t>(camera)).pool();
      int failed_buffer_calls = 0;
      for (const hal_test::HalCall call : buffer_calls) {
        failed_buffer_calls += hal_test::ForcedFailuresTaken(call, pool);
      }
      EXPECT_EQ(pictures->Lost("no memory buffer") + pictures->Lost("buffer not readable"),
                static_cast<std::uint64_t>(failed_buffer_calls))
          << pictures->line;
      const int failed_returns = hal_test::ForcedFailuresTaken(hal_test::HalCall::kFree, pool);
      EXPECT_EQ(hal_test::FreeBlocks(pool), 20 - failed_returns);
      EXPECT_EQ(log_.Count("camera " + std::to_string(id) + ": memory buffers that did not go back to the pool: " +
                           std::to_string(failed_returns) + " of 20"),
                failed_returns == 0 ? 0u : 1u);
      ASSERT_TRUE(WaitSamples(camera, static_cast<std::uint32_t>(h265->published),
                              static_cast<std::uint32_t>(pictures->published)));
      images[camera] = Of(camera, Received::Kind::kH265);
      const auto bgr = Of(camera, Received::Kind::kPicture);
      EXPECT_EQ(images[camera].size(), h265->published) << h265->line;
      EXPECT_EQ(bgr.size(), pictures->published) << pictures->line;
      for (const Received& picture : bgr) {
        EXPECT_EQ(picture.bytes.size(), static_cast<std::size_t>(picture.data_length)) << "no picture is short";
        EXPECT_EQ(picture.data_length, 64 * 48 * 3);
      }
      // Each picture carries the stamp of a frame of its camera, in the frames' order.
      std::uint64_t next = 0;
      for (std::size_t j = 0; j < bgr.size(); ++j) {
        bool found = false;
        while (!found && next < static_cast<std::uint64_t>(kFrames)) {
          const auto stamp = stamps.find({id, next++});
          found = stamp != stamps.end() &&
                  static_cast<std::uint32_t>(stamp->second.first) == static_cast<std::uint32_t>(bgr[j].sec) &&
                  stamp->second.second == static_cast<std::uint64_t>(bgr[j].nsec);
        }
        EXPECT_TRUE(found) << "picture " << j << " is no later frame's";
      }
      streams.push_back(dir.File("camera_" + std::to_string(camera) + ".h265"));
      std::ofstream out(streams.back(), std::ios::binary | std::ios::trunc);
      for (const Received& image : images[camera]) {
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
      }
    }
    // Every published stream decodes, picture by picture each its own frame's.
    std::string errors;
    const auto numbers = DecodedFrameNumbers(streams, kW, kH, &errors);
    EXPECT_EQ(errors, "");
    for (std::uint32_t camera = 0; camera < 4; ++camera) {
      const std::uint32_t id = camera + 4;
      SCOPED_TRACE("camera " + std::to_string(id));
      const std::vector<Received>& h265 = images[camera];
      ASSERT_EQ(numbers[camera].size(), h265.size());
      for (std::size_t j = 0; j < h265.size(); ++j) {
        const std::uint32_t number = numbers[camera][j];
        if (j > 0) {
          EXPECT_LT(numbers[camera][j - 1], number) << "image " << j;
        }
        const auto stamp = stamps.find({id, number});
        ASSERT_NE(stamp, stamps.end()) << "image " << j << " shows frame " << number;
        EXPECT_EQ(static_cast<std::uint32_t>(h265[j].sec), static_cast<std::uint32_t>(stamp->second.first))
            << "image " << j << " of frame " << number;
        EXPECT_EQ(static_cast<std::uint64_t>(h265[j].nsec), stamp->second.second)
            << "image " << j << " of frame " << number;
      }
    }
    if (HasFailure()) {
      std::printf("seed %llu failed:%s\n", static_cast<unsigned long long>(seed), mix.c_str());
      break;
    }
  }
  if (!HasFailure() && std::getenv("NIMBRA_NODE_SEEDS") == nullptr && std::getenv("NIMBRA_NODE_SEED_BASE") == nullptr) {
    for (const char* reason : mix_reasons) EXPECT_EQ(reasons_met.count(reason), 1u) << reason << " never met";
  }
}

TEST(RunPipelines, AFrameBufferSmallerThanTheInputPictureIsRefusedBeforeAnyStage) {
  plat::media_test::Reset();
  test_support::LogCapture log;
  RavuzaDeroviz node(MediaPipelineFactory());  // never run: nothing to publish on
  CamPreprocess camera(1);
  camera.init(CameraTree(), 4);
  std::vector<std::uint8_t> small(1920 * 1080 * 3 / 2 - 1);
  plat::camera::CameraData frame;
  frame.buffer = std::make_shared<plat::PlatMbuf>(small.data(), small.size());
  node.runPipelines(camera, 1, frame);
  frame.buffer.reset();
  node.runPipelines(camera, 1, frame);
  EXPECT_EQ(log.Count("get YUV buffer failed in camera 5 with value 0x1"), 2u);
  for (const std::uint64_t counted : {node.imageLedger(1).lostCount(ImageLoss::kNoFrameBuffer),
                                      node.pictureLedger(1).lostCount(PictureLoss::kNoFrameBuffer)}) {
    EXPECT_EQ(counted, 2u) << "both frames in the ledger";
  }
  EXPECT_EQ(node.imageLedger(1).total(), 2u);
  EXPECT_EQ(node.pictureLedger(1).total(), 2u);
  EXPECT_EQ(plat::media_test::Calls("mpe_venc_send_frame").size(), 0u);
  EXPECT_EQ(plat::media_test::Calls("mpe_vpc_crop_resize").size(), 0u);
}

}  // namespace
}  // namespace camera_parking

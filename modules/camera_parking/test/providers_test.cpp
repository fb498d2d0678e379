// The node's two ports: both services offered by the providers, and what the data wrappers put into a sample.
#include <gtest/gtest.h>

#include <memory>

#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/com/runtime.h"
#include "ara/com/transport/in_process_transport.h"
#include "ara/log/logging.h"
#include "camera_parking/parking_camera_providers.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_proxy.h"
#include "vexa/ap/visualization/visualizationsocb_proxy.h"

namespace camera_parking {
namespace {

// Looks the services up before, during and after the providers' lifetime. The inner block matters:
// its closing brace destroys the providers, and the last lookup expects the visualization offer to
// be gone by then.
TEST(ParkingCameraProviders, OfferBothServices) {
  // Installed before the first lookup and before the providers exist, so that offering and finding
  // go through the same in-process transport.
  ara::com::internal::Runtime::Instance().SetTransport(std::make_unique<ara::com::transport::InProcessTransport>());
  ara::log::Logger& logger = ara::log::CreateLogger("C_P", "test", ara::log::LogLevel::kDebug);
  const ara::core::InstanceSpecifier viz_port("nimbra_test/nimbra_test/VizRPort");
  const ara::core::InstanceSpecifier per_port("nimbra_test/nimbra_test/PerRPort");
  using vexa::ap::orbisperservice::kRavuzaDerovizPerceptionServiceDescription;
  using vexa::ap::visualization::kVisualizationSoCBDescription;
  EXPECT_TRUE(ara::com::internal::proxy::FindService(kVisualizationSoCBDescription, viz_port).empty());
  {
    ParkingCameraProviders providers(logger);
    EXPECT_TRUE(providers.visualization.IsInitialized());
    EXPECT_TRUE(providers.perception.IsInitialized());
    EXPECT_EQ(ara::com::internal::proxy::FindService(kVisualizationSoCBDescription, viz_port),
              std::vector<std::string>{"1"});
    EXPECT_EQ(ara::com::internal::proxy::FindService(kRavuzaDerovizPerceptionServiceDescription, per_port),
              std::vector<std::string>{"1"});
  }
  EXPECT_TRUE(ara::com::internal::proxy::FindService(kVisualizationSoCBDescription, viz_port).empty());
}

TEST(DataWrappers, FillTheSampleFields) {
  Orbis2Visualization_PubDataWrapper visualization;
  EncodedImage image;
  image.header.sec = 7;
  image.header.nsec = 8;
  image.header.frameId = "plat_camera_instance_71";
  image.data = {1, 2, 3};
  visualization.SetImage(image, 2, true);
  ap::cm::EventSample<CameraH265Image> h265(new CameraH265Image);
  visualization.FillSample(h265);
  // The tag comes from none of the SetImage arguments, so a change of the published tag shows up
  // here.
  EXPECT_EQ(h265->tag, 20);
  EXPECT_EQ(h265->cameraIndex, 2);
  EXPECT_EQ(h265->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(h265->header.frame_id, "plat_camera_instance_71");
  EXPECT_EQ(h265->header.sec, 7);
  EXPECT_TRUE(h265->isKeyFrame);

  Orbis2OrbisPerception_PubDataWrapper perception;
  // The pointer is null while the length is 921600, so this covers the length, index and header,
  // not pixel bytes. The last two arguments are nanoseconds, then seconds. Each is 2^32 plus a
  // small number, so a 32-bit header field keeps just the small part: 4294967305 becomes 9 and
  // 4294967301 becomes 5.
  perception.SetFrame(nullptr, 3, 921600, (1ull << 32) + 9, (1ull << 32) + 5);
  ap::cm::EventSample<perception::Cam2CamPerceptionStruct> bgr(new perception::Cam2CamPerceptionStruct);
  perception.FillSample(bgr);
  EXPECT_EQ(bgr->dataLength, 921600);
  EXPECT_EQ(bgr->cameraIndex, 3);
  EXPECT_EQ(bgr->header.sec, 5) << "low 32 bits";
  EXPECT_EQ(bgr->header.nsec, 9);
  // SetFrame is given no frame id, so the header's stays empty, unlike the encoded image's, which
  // is copied from its source.
  EXPECT_EQ(bgr->header.frame_id, "");
}

}  // namespace
}  // namespace camera_parking

// DDS names that providers and consumers on other machines (other builds) must agree on.
#include <gtest/gtest.h>

#include "dds_transport.h"

namespace {

using ara::com::internal::dds::EventTopicName;

TEST(DdsNames, EventTopicsAreNamedFromServiceAndEventId) {
  EXPECT_EQ(EventTopicName("/zorera/ap/Service/instance/CANService", 15226),
            "zorera_ap_Service_instance_CANService_e15226");
  EXPECT_EQ(EventTopicName("/zorera/ap/Service/instance/ZelvLiDARService", 20619),
            "zorera_ap_Service_instance_ZelvLiDARService_e20619");
  // Characters DDS rejects in topic names collapse to one '_'.
  EXPECT_EQ(EventTopicName("/a.b-c//d/", 7), "a_b_c_d_e7");
  EXPECT_STREQ(ara::com::internal::dds::kOffersTopic, "zorera_ap_ServiceOffers");
}

}  // namespace

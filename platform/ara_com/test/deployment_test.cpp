#include <gtest/gtest.h>

#include <string>

#include "ara/com/runtime.h"

namespace {

using ara::com::internal::DeploymentErrc;
using ara::com::internal::DeploymentTable;

TEST(DeploymentTable, ParsesPortsWithAndWithoutInstance) {
  DeploymentTable table;
  std::string what;
  ASSERT_EQ(DeploymentTable::Parse(R"({"ports": {
      "tarnis/tarnis/CAN2SWCPPort": {"service": "CANService", "instance": "3"},
      "tarnis/tarnis/Lat2CANRPort": {"service": "QSVLLatService", "comment": "any instance"}}})",
                                   table, &what),
            DeploymentErrc::kOk)
      << what;
  ASSERT_NE(table.Find("tarnis/tarnis/CAN2SWCPPort"), nullptr);
  EXPECT_EQ(table.Find("tarnis/tarnis/CAN2SWCPPort")->service, "CANService");
  EXPECT_EQ(table.Find("tarnis/tarnis/CAN2SWCPPort")->instance, std::optional<std::string>("3"));
  EXPECT_FALSE(table.Find("tarnis/tarnis/Lat2CANRPort")->instance.has_value());
  EXPECT_EQ(table.Find("tarnis/tarnis/Other"), nullptr);
}

TEST(DeploymentTable, RejectsMalformedTables) {
  const char* cases[] = {
      "",                                                              // not JSON
      "[]",                                                            // not an object
      R"({"port": {}})",                                               // no "ports"
      R"({"ports": {"a/a/P": "CANService"}})",                         // entry not an object
      R"({"ports": {"a/a/P": {"instance": "3"}}})",                    // no service
      R"({"ports": {"a/a/P": {"service": "CANService", "instance": 3}}})",     // instance not a string
      R"({"ports": {"a/a/P": {"service": "CANService", "instance": "*"}}})",   // a partition wildcard
      R"({"ports": {"a/a/P": {"service": "CANService", "instance": ""}}})",
      R"({"ports": {"a//P": {"service": "CANService"}}})",             // bad instance specifier
      R"({"ports": {"a/a/P": {"service": "CAN.Service"}}})",           // bad service name
      R"({"ports": {"a/a/P": {"service": "CANService", "instanse": "3"}}})",   // unknown key
      R"({"ports": {"a/a/P": {"service": "A"}, "a/a/P": {"service": "B"}}})",  // duplicate port
  };
  for (const char* text : cases) {
    DeploymentTable table;
    table.Set("keep/keep/Me", {"CANService", std::nullopt});
    std::string what;
    EXPECT_EQ(DeploymentTable::Parse(text, table, &what), DeploymentErrc::kMalformed) << text;
    EXPECT_FALSE(what.empty()) << text;
    EXPECT_NE(table.Find("keep/keep/Me"), nullptr) << "a failed parse leaves the table alone: " << text;
  }
}

TEST(DeploymentTable, MissingFileIsNotFound) {
  DeploymentTable table;
  EXPECT_EQ(DeploymentTable::Load("/nonexistent/dir/x.deployment.json", table, nullptr), DeploymentErrc::kNotFound);
}

TEST(DeploymentTable, ShippedTablesParse) {
  for (const char* name : {"tarnis", "visualization", "oriel", "oriel2", "oriel3", "oriel4", "calder_right",
                           "calder_left", "nimbra"}) {
    DeploymentTable table;
    std::string what;
    const std::string path = std::string(ARA_COM_TEST_CONFIG_DIR) + "/deployment/" + name + ".deployment.json";
    EXPECT_EQ(DeploymentTable::Load(path, table, &what), DeploymentErrc::kOk) << path << ": " << what;
    EXPECT_GT(table.Size(), 0u) << path;
  }
}

}  // namespace

// Which Cyclone configuration the process's DDS domain gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "dds_participant.h"

namespace {

using ara::com::internal::dds::DomainConfiguration;

// A file that cannot be opened yields an empty string here; the test's first assertion catches
// that.
std::string ShippedLoopbackConfiguration() {
  std::ifstream file(ARA_COM_TEST_CONFIG_DIR "/cyclonedds-loopback.xml");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sets CYCLONEDDS_URI (or removes it) for one case and puts the old value back.
class UriOverride {
 public:
  // The old value is copied before the variable changes, since setenv may invalidate the pointer
  // from getenv.
  explicit UriOverride(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("CYCLONEDDS_URI"); old != nullptr) old_ = old;
    if (value) {
      ::setenv("CYCLONEDDS_URI", value->c_str(), 1);
    } else {
      ::unsetenv("CYCLONEDDS_URI");
    }
  }
  ~UriOverride() {
    if (old_) {
      ::setenv("CYCLONEDDS_URI", old_->c_str(), 1);
    } else {
      ::unsetenv("CYCLONEDDS_URI");
    }
  }

 private:
  // Stays std::nullopt if the variable was not set, so the destructor removes it instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

TEST(DomainConfiguration, TheVariableWinsAndWithoutItTheShippedLoopbackOneIsUsed) {
  const std::string loopback = ShippedLoopbackConfiguration();
  // Without this check an unread file would make the expected text empty.
  ASSERT_NE(loopback.find("<NetworkInterface name=\"lo\"/>"), std::string::npos);
  // The tag follows the base configuration as a further fragment after a comma, whether the base
  // is a file URI or the shipped text.
  const std::string tag = ",<Discovery><Tag>t1</Tag></Discovery>";
  struct Case {
    std::optional<std::string> uri;
    std::string tag;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "", loopback},
      {std::nullopt, "t1", loopback + tag},
      {std::string(), "", loopback},  // set but empty: as unset
      {std::string("file:///etc/site.xml"), "", "file:///etc/site.xml"},
      {std::string("file:///etc/site.xml"), "t1", "file:///etc/site.xml" + tag},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so each case starts from the original value.
    UriOverride uri(c.uri);
    EXPECT_EQ(DomainConfiguration(c.tag), c.expected) << (c.uri ? "\"" + *c.uri + "\"" : "unset") << " " << c.tag;
  }
}

}  // namespace

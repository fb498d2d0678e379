/*
 * Exercises the port table and the start-up checks of the middleware. The parsing tests fill local
 * tables, and the settings tests change the process environment through a Settings object that
 * must outlive the check it is made for. The death tests reach Runtime::Instance() in a child
 * process, so the exit does not end the test program. The warning test shares the one Runtime of
 * this process: it installs a table for each case and an empty one at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ara/com/runtime.h"
#include "test_support/log_capture.h"
#include "test_support/scratch_dir.h"

namespace {

using ara::com::internal::DeploymentErrc;
using ara::com::internal::DeploymentTable;
using ara::com::internal::Runtime;

// Sets or (std::nullopt) removes the two variables for the life of the object.
class Settings {
 public:
  // Both variables are written in every case, and std::nullopt removes a variable instead of
  // leaving it alone, so a value from the surrounding shell cannot leak into a case.
  Settings(std::optional<std::string> domain, std::optional<std::string> deployment) {
    Apply("ARA_COM_DOMAIN_ID", domain);
    Apply("ARA_COM_DEPLOYMENT", deployment);
  }
  // Leaves both variables unset whatever they held before, so two of these objects must not
  // overlap in time.
  ~Settings() {
    ::unsetenv("ARA_COM_DOMAIN_ID");
    ::unsetenv("ARA_COM_DEPLOYMENT");
  }
  // A copy's destructor would clear the variables while the other object still counts on them.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

 private:
  // An empty string is set as an empty variable, which differs from a removed one; the case with
  // two empty strings depends on that.
  static void Apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(DeploymentTable, ParsesPortsWithAndWithoutInstance) {
  DeploymentTable table;
  std::string what;
  // The key "comment" is accepted here, while another unknown key ("instanse" below) makes the
  // whole table malformed.
  ASSERT_EQ(DeploymentTable::Parse(R"({"ports": {
      "tarnis/tarnis/CAN2SWCPPort": {"service": "CANService", "instance": "3"},
      "tarnis/tarnis/Lat2CANRPort": {"service": "QSVLLatService", "comment": "any instance"}}})",
                                   table, &what),
            DeploymentErrc::kOk)
      << what;
  // An assertion rather than an expectation, because the next lines dereference the entry.
  ASSERT_NE(table.Find("tarnis/tarnis/CAN2SWCPPort"), nullptr);
  EXPECT_EQ(table.Find("tarnis/tarnis/CAN2SWCPPort")->service, "CANService");
  EXPECT_EQ(table.Find("tarnis/tarnis/CAN2SWCPPort")->instance, std::optional<std::string>("3"));
  // A port without "instance" holds std::nullopt, not an empty string; an empty string is refused
  // as malformed.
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
    // An entry from before the parse shows whether a refused text has cleared or replaced the
    // table.
    table.Set("keep/keep/Me", {"CANService", std::nullopt});
    std::string what;
    EXPECT_EQ(DeploymentTable::Parse(text, table, &what), DeploymentErrc::kMalformed) << text;
    EXPECT_FALSE(what.empty()) << text;
    EXPECT_NE(table.Find("keep/keep/Me"), nullptr) << "a failed parse leaves the table alone: " << text;
  }
}

// Passes a null message pointer, so Load must cope with a caller that wants the code alone.
TEST(DeploymentTable, MissingFileIsNotFound) {
  DeploymentTable table;
  EXPECT_EQ(DeploymentTable::Load("/nonexistent/dir/x.deployment.json", table, nullptr), DeploymentErrc::kNotFound);
}

// A setting that would put the program on another domain or other instances than meant is named.
TEST(RuntimeSettings, BadDomainIdsAndUnusableTablesAreStartUpErrors) {
  test_support::ScratchDir scratch("ara_com_settings");
  const std::string good = scratch.Write("good.json", R"({"ports": {"a/a/P": {"service": "CANService"}}})");
  const std::string bad = scratch.Write("bad.json", R"({"ports": {"a/a/P": {"service": "CANService", "x": 1}}})");
  // Just a path: nothing is written there, and the expected message is that of a file that does
  // not exist.
  const std::string missing = scratch.File("tarnis.deploymnet.json");
  struct Case {
    std::optional<std::string> domain;
    std::optional<std::string> deployment;
    std::string error;  // empty: accepted
  };
  // Builds the whole expected line, so "233" must come back quoted exactly as it was set.
  const auto domain_error = [](const std::string& text) {
    return "ARA_COM_DOMAIN_ID \"" + text + "\" is not a DDS domain id: a whole number from 0 to 232";
  };
  // 232 is the last id accepted and 233 the first refused. "+5", " 5" and "5x" are refused
  // although strtol would read 5 from all three, so the entire text has to be digits. "5x"
  // together with a good table reports the domain and loads nothing.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"0", std::nullopt, ""},
      {"232", good, ""},
      {"abc", std::nullopt, domain_error("abc")},
      {"233", std::nullopt, domain_error("233")},
      {"-1", std::nullopt, domain_error("-1")},
      {"+5", std::nullopt, domain_error("+5")},
      {" 5", std::nullopt, domain_error(" 5")},
      {"5x", good, domain_error("5x")},
      {std::nullopt, missing,
       "deployment table " + missing + " (ARA_COM_DEPLOYMENT) cannot be used: cannot open " + missing +
           ": No such file or directory"},
      {std::nullopt, bad,
       "deployment table " + bad + " (ARA_COM_DEPLOYMENT) cannot be used: port \"a/a/P\": unknown key \"x\""},
      {std::nullopt, scratch.path(),
       "deployment table " + scratch.path() + " (ARA_COM_DEPLOYMENT) cannot be used: " + scratch.path() +
           " is a directory"},
      {std::nullopt, scratch.Write("empty.json", ""),
       "deployment table " + scratch.File("empty.json") +
           " (ARA_COM_DEPLOYMENT) cannot be used: not JSON: * Line 1, Column 1 Syntax error: value, object or array "
           "expected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.domain ? *c.domain : "(unset)") + ", " + (c.deployment ? *c.deployment : "(unset)"));
    // Has to stay in scope until CheckSettings has read the environment.
    const Settings settings(c.domain, c.deployment);
    DeploymentTable table;
    std::string loaded_from;
    EXPECT_EQ(Runtime::CheckSettings(&table, &loaded_from), c.error);
    // True for the case of "232" with the good table. For "5x" the deployment is the same file but
    // an error is expected, so neither a path nor a port may come out; an unset deployment
    // compares unequal to the path.
    const bool loads_good = c.error.empty() && c.deployment == good;
    EXPECT_EQ(loaded_from, loads_good ? good : "");
    EXPECT_EQ(table.Find("a/a/P") != nullptr, loads_good);
  }
}

// The program ends before it offers or finds anything, with the line and exit status 1.
TEST(RuntimeSettingsDeathTest, ABadSettingEndsTheProcessAtTheMiddlewaresFirstUse) {
  // In this style the child runs the test binary afresh up to the death test, instead of going on
  // from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The settings are made inside the statement, so they change the child's environment and not the
  // parent's.
  EXPECT_EXIT(
      {
        const Settings settings("abc", std::nullopt);
        Runtime::Instance();
      },
      testing::ExitedWithCode(1), "ara::com: ARA_COM_DOMAIN_ID \"abc\" is not a DDS domain id");
  // The expected text is a regular expression looked for in stderr, hence the escaped parentheses.
  EXPECT_EXIT(
      {
        const Settings settings(std::nullopt, "/nonexistent/tarnis.deploymnet.json");
        Runtime::Instance();
      },
      testing::ExitedWithCode(1),
      "ara::com: deployment table /nonexistent/tarnis.deploymnet.json \\(ARA_COM_DEPLOYMENT\\) cannot be used");
}

// Another program's table (or one that has fallen behind the program) leaves a port on the defaults: the first use
// of each such port says so, naming the file, the port and the default; a port the table has, a second use of the
// port and a table of the program's own (no file) say nothing.
TEST(RuntimeDeployment, APortTheLoadedTableLacksIsWarnedOfOnceAtItsFirstUse) {
  // Handed to SetDeployment as the source and expected word for word in the warnings, variable
  // name included.
  const std::string file = "/etc/frontend/visualization.deployment.json (ARA_COM_DEPLOYMENT)";
  const ara::core::InstanceSpecifier offered("tarnis/tarnis/CAN2SWCPPort");
  const ara::core::InstanceSpecifier required("tarnis/tarnis/Lat2CANRPort");
  const ara::core::InstanceSpecifier listed("visualization/visualization/CANVizRPort");
  DeploymentTable table;
  table.Set(std::string(listed.ToString()), {"CANService", std::string("3")});
  struct Use {
    const char* what;
    std::string source;  // the file the table stands for; empty: the program's own
    std::function<void(Runtime&)> use;
    std::vector<std::string> warnings;
  };
  // Without an entry a provided port gets instance "1".
  const auto provide = [&](Runtime& runtime) { EXPECT_EQ(runtime.ProvidedInstance(offered, "CANService"), "1"); };
  // Without an entry a required port gets std::nullopt, which stands for any instance.
  const auto require = [&](Runtime& runtime) {
    EXPECT_EQ(runtime.RequiredInstance(required, "QSVLLatService"), std::nullopt);
  };
  const auto listed_port = [&](Runtime& runtime) {
    EXPECT_EQ(runtime.ProvidedInstance(listed, "CANService"), "3");
    EXPECT_EQ(runtime.RequiredInstance(listed, "CANService"), std::optional<std::string>("3"));
  };
  const std::string offer_warning =
      "deployment table " + file + " has no port \"tarnis/tarnis/CAN2SWCPPort\": it offers CANService instance 1";
  const std::string find_warning = "deployment table " + file +
                                   " has no port \"tarnis/tarnis/Lat2CANRPort\": it finds every instance of "
                                   "QSVLLatService";
  // Warnings are expected in the order of first use: in "both" the required port comes first, so
  // its warning leads, and looking it up again at the end adds none.
  const std::vector<Use> uses = {
      {"a provided port it lacks", file, provide, {offer_warning}},
      {"the same port twice",
       file,
       [&](Runtime& r) {
         provide(r);
         provide(r);
       },
       {offer_warning}},
      {"a required port it lacks, looked up twice",
       file,
       [&](Runtime& r) {
         require(r);
         require(r);
       },
       {find_warning}},
      {"both",
       file,
       [&](Runtime& r) {
         require(r);
         provide(r);
         require(r);
       },
       {find_warning, offer_warning}},
      {"a port it has", file, listed_port, {}},
      {"the program's own table",
       "",
       [&](Runtime& r) {
         provide(r);
         require(r);
         listed_port(r);
       },
       {}},
  };
  // The same object serves all cases, so what it remembers of earlier warnings has to be reset by
  // SetDeployment.
  Runtime& runtime = Runtime::Instance();
  for (const Use& use : uses) {
    SCOPED_TRACE(use.what);
    // A fresh capture for each case, in place before the table is set.
    const test_support::LogCapture log;
    runtime.SetDeployment(table, use.source);  // a new table: its ports are warned of anew
    use.use(runtime);
    std::vector<std::string> warnings;
    for (const auto& record : log.With("has no port")) {
      EXPECT_EQ(record.level, ara::log::LogLevel::kWarn);
      warnings.push_back(record.message);
    }
    // Comparing the vectors checks number, order and wording together.
    EXPECT_EQ(warnings, use.warnings);
  }
  // Takes the test's table out of the shared Runtime, so that later tests in this process do not
  // see its port.
  runtime.SetDeployment(DeploymentTable());
}

// Expectations let the loop go on, so one run names each table that fails.
TEST(DeploymentTable, ShippedTablesParse) {
  for (const char* name : {"tarnis", "visualization", "oriel", "oriel2", "oriel3", "oriel4", "calder_right",
                           "calder_left", "nimbra"}) {
    DeploymentTable table;
    std::string what;
    const std::string path = std::string(ARA_COM_TEST_CONFIG_DIR) + "/deployment/" + name + ".deployment.json";
    EXPECT_EQ(DeploymentTable::Load(path, table, &what), DeploymentErrc::kOk) << path << ": " << what;
    // A table that parses but lists no port fails too.
    EXPECT_GT(table.Size(), 0u) << path;
  }
}

}  // namespace

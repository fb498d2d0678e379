// Module configuration registry: value parsing, names, remembered values, private copies, misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_log_capture.h"
#include "zelv_utils/config.h"

namespace zelvar {
namespace {

using testing::LogCaptureTest;

// A module configuration like the read stage's: numbers in a plain block, one text key.
class ReadStageConfig : public Config {
 public:
  // get_data() and get_data_size() expose this block as an address and a byte count, so its
  // members must stay plain values. Text such as last_text_ is kept outside it, because a
  // std::string can't be duplicated byte by byte.
  struct Settings {
    double misorder_correct_enable = 0;
    double timeout = 0;
    int32_t mode_on = 0;  // set through the text key "mode"
  };

  // Keeps the pointer, not a copy of the name, so the string must outlive the object. The tests
  // pass literals.
  explicit ReadStageConfig(const char* type = "LidarClient_StageClientRead") : type_(type) {}

  const char* get_type() const override { return type_; }
  // Number form. The return code travels back through the manager to the caller: 0 means accepted,
  // and the 7 for an unknown key is what the UnknownKey row expects from set_config_key_value().
  int32_t set_key_value(const std::string& key, double value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key == "misorder_correct_enable") {
      settings_.misorder_correct_enable = value;
      return 0;
    }
    if (key == "timeout") {
      settings_.timeout = value;
      return 0;
    }
    return 7;  // this module's code for an unknown key
  }
  // Text form. It records the text before looking at the key, so a refused key still leaves
  // evidence of which form was called: the QuotedNumberGoesToTextForm row gets -1 and yet finds
  // "1" in last_text().
  int32_t set_key_value(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_text_ = value;
    if (key == "mode") {
      // Text other than "on" switches the mode off and still counts as accepted.
      settings_.mode_on = (value == "on") ? 1 : 0;
      return 0;
    }
    return -1;
  }
  void* get_data() override { return &settings_; }
  size_t get_data_size() const override { return sizeof(settings_); }

  // Returns a copy made under the lock, so a test can compare fields without holding mutex_.
  Settings settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  std::string last_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_text_;
  }

 private:
  const char* type_;
  Settings settings_;
  // Marker that differs from every text in the table, so a row can prove that the text form was
  // not called at all.
  std::string last_text_ = "<none>";
};

constexpr const char* kModule = "LidarClient_StageClientRead";

// One row of the table below. Each row starts from a fresh configuration whose settings are 0, so
// an expected 0 in a refused row means the field was left alone.
struct SetCase {
  const char* label;  // test name suffix
  const char* name;
  const char* value;
  int32_t result;
  double misorder;       // expected misorder_correct_enable afterwards
  int32_t mode_on;       // expected mode_on afterwards
  const char* text;      // expected text handed to the text form
  const char* log_line;  // expected in the log ("" for none checked)
};

// LogCaptureTest is already the fixture and supplies out_ and err_, so the parameter support comes
// in through WithParamInterface instead of TestWithParam.
class ConfigSetTest : public LogCaptureTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ConfigSetTest, AppliesOrRefusesTheValue) {
  const SetCase& c = GetParam();
  ConfigManager manager("LidarClient_");
  ReadStageConfig config;
  manager.add_config(&config);
  // Taken after add_config(), so the check below measures the set call alone, whatever
  // registration does to the count.
  const uint64_t count_before = config.get_change_count();

  EXPECT_EQ(manager.set_config_key_value(c.name, c.value, true), c.result);

  EXPECT_EQ(config.settings().misorder_correct_enable, c.misorder);
  EXPECT_EQ(config.settings().mode_on, c.mode_on);
  EXPECT_EQ(config.last_text(), c.text);
  // An accepted value raises the count by exactly one and a refused one leaves it as it was.
  // LeadingNumber (result 0) expects count_before + 1, while UnknownKey (result 7) expects
  // count_before.
  EXPECT_EQ(config.get_change_count(), count_before + (c.result == 0 ? 1u : 0u));
  // Log lines are split between the two pipes, so both are drained and the expected text may be in
  // either.
  const std::string log = out_.drain() + err_.drain();
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  // The manager holds a plain pointer, and config, declared after manager, is destroyed first. It
  // has to be taken out before the scope ends.
  manager.remove_config(&config);
}

// The lambda turns each label into part of the test name, so labels must be unique and made of
// letters and digits. Quotes are stripped in any number at either end: in ManyQuotes three before
// and two after still leave on. The log keeps the value as given, which is why QuotedText looks
// for the quotes there.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigSetTest,
    ::testing::Values(
        // Name and value are trimmed.
        SetCase{"TrimmedNameAndValue", " \t LidarClient_StageClientRead/misorder_correct_enable \r\n", " 1 ", 0, 1, 0,
                "<none>", "config LidarClient_StageClientRead(1) set misorder_correct_enable to 1"},
        // Malformed names change nothing.
        SetCase{"NoSlash", "LidarClient_StageClientRead", "1", -1, 0, 0, "<none>",
                "bad config LidarClient_StageClientRead=1"},
        SetCase{"SlashFirst", "/misorder_correct_enable", "1", -1, 0, 0, "<none>",
                "bad config /misorder_correct_enable=1"},
        SetCase{"SlashLast", "LidarClient_StageClientRead/", "1", -1, 0, 0, "<none>",
                "bad config LidarClient_StageClientRead/=1"},
        // A quoted value goes to the text form without its quotes.
        SetCase{"QuotedText", "LidarClient_StageClientRead/mode", "\"on\"", 0, 0, 1, "on", "set mode to \"on\""},
        SetCase{"ManyQuotes", "LidarClient_StageClientRead/mode", " \"\"\"on\"\" ", 0, 0, 1, "on", "set mode to"},
        SetCase{"QuotedNumberGoesToTextForm", "LidarClient_StageClientRead/misorder_correct_enable", "\"1\"", -1, 0, 0,
                "1", "config LidarClient_StageClientRead invalid key misorder_correct_enable (value=\"1\")"},
        // A leading number is enough.
        SetCase{"LeadingNumber", "LidarClient_StageClientRead/misorder_correct_enable", "2.5abc", 0, 2.5, 0, "<none>",
                "set misorder_correct_enable to 2.5abc"},
        // Unreadable and empty values.
        SetCase{"UnreadableValue", "LidarClient_StageClientRead/misorder_correct_enable", "abc", -1, 0, 0, "<none>",
                "LidarClient_StageClientRead invalid config value abc (key=misorder_correct_enable)"},
        SetCase{"EmptyValue", "LidarClient_StageClientRead/misorder_correct_enable", "  ", -1, 0, 0, "<none>",
                "LidarClient_StageClientRead invalid config value  (key=misorder_correct_enable)"},
        // The module refuses a key it does not know with its own code.
        SetCase{"UnknownKey", "LidarClient_StageClientRead/no_such_key", "3", 7, 0, 0, "<none>",
                "config LidarClient_StageClientRead invalid key no_such_key (value=3)"},
        // A module that is not registered: remembered for later.
        SetCase{"UnregisteredModule", "LidarClient_Communication/get_conn_timeout_sec", "5", -2, 0, 0, "<none>",
                "LidarClient_Communication config value 5 (key=get_conn_timeout_sec), will be applied later"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.label); });

TEST(ConfigTrim, RemovesEveryBlankKindAtBothEnds) {
  // Only the ends are trimmed; the blank between b and c stays.
  EXPECT_EQ(config_trim(" \t\n\v\f\rab c \t\n\v\f\r"), "ab c");
  EXPECT_EQ(config_trim(" \t "), "");
  EXPECT_EQ(config_trim(""), "");
}

TEST(ConfigText, BaseTextFormRefusesEveryKey) {
  // Overrides just the number form, so text falls through to the base class. The override would
  // hide the inherited text overload, hence the using declaration.
  struct NumbersOnly : Config {
    double x = 0;
    const char* get_type() const override { return "LidarClient_Numbers"; }
    int32_t set_key_value(const std::string&, double v) override {
      x = v;
      return 0;
    }
    using Config::set_key_value;
    void* get_data() override { return &x; }
    size_t get_data_size() const override { return sizeof(x); }
  } config;
  // The quotes select the text form, which the base refuses with -1, and the count stays at 0. The
  // unquoted 4 below is parsed as a number and reaches the override.
  EXPECT_EQ(config.set_value("k", "\"text\""), -1);
  EXPECT_EQ(config.get_change_count(), 0u);
  EXPECT_EQ(config.set_value("k", "4"), 0);
  EXPECT_EQ(config.x, 4);
}

TEST(ConfigPending, ValueGivenBeforeRegistrationReachesEveryLaterRegistration) {
  ConfigManager manager("LidarClient_");
  // -2 reports that no such module is registered yet. The last argument decides whether the value
  // is remembered: true here, false for misorder_correct_enable below, which is why that field is
  // still 0 after registration.
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "3", true), -2);
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "4", true), -2);  // newest wins
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/misorder_correct_enable", "1", false), -2);

  ReadStageConfig first;
  manager.add_config(&first);
  // add_config() itself applies the remembered values, so no further call is needed before reading
  // them.
  EXPECT_EQ(first.settings().timeout, 4);
  EXPECT_EQ(first.settings().misorder_correct_enable, 0);  // not remembered
  manager.remove_config(&first);

  // The stage is created again: it receives the value again.
  ReadStageConfig second;
  manager.add_config(&second);
  EXPECT_EQ(second.settings().timeout, 4);

  // A value set while registered is remembered too and reaches a configuration added afterwards.
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "9", true), 0);
  EXPECT_EQ(second.settings().timeout, 9);
  ReadStageConfig third;
  manager.add_config(&third);
  EXPECT_EQ(third.settings().timeout, 9);

  manager.remove_config(&second);
  manager.remove_config(&third);
  // The module stays known with an empty list: nothing to apply, no error.
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "1", true), 0);
}

TEST(ConfigPending, ApplyPendingReachesEveryConfigurationOfTheModule) {
  ConfigManager manager("LidarClient_");
  ReadStageConfig a;
  ReadStageConfig b;
  manager.add_config(&a);
  manager.add_config(&b);
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "2", true), 0);
  EXPECT_EQ(b.settings().timeout, 2);
  const uint64_t before = a.get_change_count();
  // Remembered values are applied again even when the configuration already holds them: the count
  // goes up by one while timeout remains 2.
  manager.apply_pending();
  EXPECT_EQ(a.get_change_count(), before + 1);
  EXPECT_EQ(a.settings().timeout, 2);
  manager.remove_config(&a);
  manager.remove_config(&b);
}

TEST(ConfigPending, ResultIsTheLastRefusalAmongTheModulesConfigurations) {
  // Two configurations of one module where only the second knows the key.
  struct Picky : ReadStageConfig {
    int32_t set_key_value(const std::string& key, double value) override {
      // Refuses timeout with a code of its own, 11, and leaves other keys to the base class.
      return key == "timeout" ? 11 : ReadStageConfig::set_key_value(key, value);
    }
    using ReadStageConfig::set_key_value;
  } picky;
  ReadStageConfig normal;
  ConfigManager manager("LidarClient_");
  manager.add_config(&picky);
  manager.add_config(&normal);
  // Picky is registered first and refuses, but the value is still offered to normal, which takes
  // 2. The later 0 from normal does not overwrite the 11.
  EXPECT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "2", true), 11);
  EXPECT_EQ(normal.settings().timeout, 2);
  manager.remove_config(&picky);
  manager.remove_config(&normal);
}

TEST(ConfigCopy, PrivateCopyIsRefreshedOnlyAfterAChange) {
  ConfigManager manager("LidarClient_");
  ReadStageConfig registered;
  ReadStageConfig working;
  manager.add_config(&registered);

  // The decision rests on the change counts, not on comparing values. A copy also takes over the
  // count of its source, so the second call after the change finds them equal and returns false.
  EXPECT_FALSE(working.copy_from(&registered));  // both unchanged
  ASSERT_EQ(manager.set_config_key_value("LidarClient_StageClientRead/timeout", "12.5", true), 0);
  EXPECT_TRUE(working.copy_from(&registered));
  EXPECT_EQ(working.settings().timeout, 12.5);
  EXPECT_EQ(working.get_change_count(), registered.get_change_count());
  EXPECT_FALSE(working.copy_from(&registered));

  // Raises the count without touching a value, which is enough to make the next copy_from() copy
  // again.
  registered.mark_changed();
  EXPECT_TRUE(working.copy_from(&registered));
  manager.remove_config(&registered);
}

TEST(ConfigType, IsTypeComparesTheModuleName) {
  ReadStageConfig config;
  EXPECT_TRUE(config.is_type(kModule));
  EXPECT_FALSE(config.is_type("LidarClient_StageClientDeliver"));
  // A null name is answered with false.
  EXPECT_FALSE(config.is_type(nullptr));
}

// Each statement runs in a child process, so the parent's manager never really registers foreign
// and needs no remove_config() for it. The same manager can serve all the checks.
TEST(ConfigDeathTest, MisuseEndsTheProcessWithItsConditionCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigManager manager("LidarClient_");
  ReadStageConfig foreign("Other_Module");
  // The pattern spans two log lines: the failed condition first, then the message with the module
  // name.
  EXPECT_DEATH(manager.add_config(&foreign),
               "condition check failed: \\(name.find\\(basename_\\) == 0\\)[^\n]*\n[^\n]*Other_Module config module "
               "name must start with LidarClient_");
  EXPECT_DEATH(manager.add_config(nullptr), "condition check failed: \\(c\\)[^\n]*\n[^\n]*NULL config point");
  EXPECT_DEATH(manager.remove_config(nullptr), "NULL config point");
  ReadStageConfig never_added;
  EXPECT_DEATH(manager.remove_config(&never_added), "cannot find config LidarClient_StageClientRead");
  ReadStageConfig deliver("LidarClient_StageClientDeliver");
  // Copying is allowed only between configurations of the same type; a differing name ends the
  // process before data is mixed.
  EXPECT_DEATH(never_added.copy_from(&deliver),
               "invalid copy LidarClient_StageClientDeliver to LidarClient_StageClientRead");
}

// Other_Module, which ends the process under the LidarClient_ prefix in the test above, registers
// here and takes values normally.
TEST(ConfigManagerBasename, EmptyBasenameAcceptsAnyModule) {
  ConfigManager manager("");
  ReadStageConfig other("Other_Module");
  manager.add_config(&other);
  EXPECT_EQ(manager.set_config_key_value("Other_Module/timeout", "1", false), 0);
  EXPECT_EQ(other.settings().timeout, 1);
  manager.remove_config(&other);
}

}  // namespace
}  // namespace zelvar

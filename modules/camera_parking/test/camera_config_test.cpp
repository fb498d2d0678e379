// The INI configuration: strict numbers, every required key of the four sections, and the checks that keep the
// cameras from starting on a configuration they cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "camera_parking/camera_config.h"
#include "camera_parking/camera_table.h"
#include "test_support/scratch_dir.h"

namespace camera_parking {
namespace {

// Each pair gives a text and the result wanted, with nullopt for a refused text. The upper limit
// is tested on both sides: 4294967295 (2^32 - 1) is accepted and 4294967296 is refused rather than
// wrapped to 0. Signs, fractions, exponents, a hex prefix, a trailing blank and the empty text are
// refused too, so no prefix such as the 12 of "12 " may be taken.
TEST(ParseUnsigned32, TakesDigitsOnlyUpToTheLargest32BitValue) {
  const std::map<std::string, std::optional<std::uint32_t>> cases = {
      {"0", 0u},           {"30", 30u},        {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"3.5", std::nullopt}, {"", std::nullopt},        {"+5", std::nullopt},
      {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"12 ", std::nullopt},    {"99999999999", std::nullopt},
  };
  // The quotes in the message make the empty text and the trailing blank visible when a case
  // fails.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseUnsigned32(text), expected) << "'" << text << "'";
}

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The baseline that the tests change one step at a time, so it must itself pass every check: sizes
// and offsets are even, and the crop leaves a picture (2 x 40 of 1920 columns, 2 x 60 of 1080
// rows).
Sections ValidSections() {
  Sections sections;
  // Indexed by camera, so it needs at least kCameraCount entries. Cameras 1 and 3 have values of
  // their own, which lets a test notice settings that land on the wrong camera.
  const char* gops[] = {"30", "25", "30", "60"};
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    sections[SectionName(i)] = {{"inputImageWidth", "1920"}, {"inputImageHeight", "1080"},
                                {"outputImageWidth", "640"}, {"outputImageHeight", "480"},
                                {"cropTopOffset", "60"},     {"cropLeftOffset", "40"},
                                {"encoderGopNumber", gops[i]}};
  }
  return sections;
}

// Both maps are sorted, so sections and keys come out in alphabetical order, one line for each
// header and one for each key. The line numbers expected in the duplicate test depend on this
// layout.
std::string Ini(const Sections& sections) {
  std::string text;
  for (const auto& [name, keys] : sections) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
  }
  return text;
}

TEST(CameraConfig, AValidFileGivesEveryCamerasSettings) {
  test_support::ScratchDir dir("nimbra_config");
  Sections sections = ValidSections();
  // A key beyond the seven required ones, read back below through the tree. Without a
  // remapFilePathY the path is not opened, so the file need not exist.
  sections["cam_4"]["remapFilePathX"] = "/maps/x.bin";
  CameraConfig config;
  const auto errors = LoadCameraConfig(dir.Write(kConfigFileName, Ini(sections)), CameraTable(), &config);
  // The streamed text is evaluated only when the assertion fails, so errors[0] is not touched on
  // an empty list.
  ASSERT_TRUE(errors.empty()) << ToString(errors[0]);
  EXPECT_EQ(config.cameras[1].encoderGopNumber, 25u);
  EXPECT_EQ(config.cameras[3].encoderGopNumber, 60u);
  EXPECT_EQ(config.cameras[0].cropLeftOffset, 40u);
  EXPECT_EQ(config.cameras[2].outputImageWidth, 640u);
  EXPECT_EQ(config.tree.get<std::string>("cam_4.remapFilePathX"), "/maps/x.bin");
}

// One change to the valid sections and the single error it must cause.
struct BadCase {
  const char* name;
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt: the key (or, with an empty key, the section) is removed
  std::string error;                 // the whole ToString of the one error expected
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class CameraConfigRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(CameraConfigRefuses, NamingSectionAndKey) {
  const BadCase& c = GetParam();
  Sections sections = ValidSections();
  // The empty key has to be tested first: a section case has no value either, and the next branch
  // would then erase a key named "" and leave the section in place.
  if (c.key.empty()) {
    sections.erase(c.section);
  } else if (!c.value) {
    sections[c.section].erase(c.key);
  } else {
    sections[c.section][c.key] = *c.value;
  }
  test_support::ScratchDir dir("nimbra_config");
  CameraConfig config;
  const auto errors = LoadCameraConfig(dir.Write(kConfigFileName, Ini(sections)), CameraTable(), &config);
  // Exactly one error also means that a missing section is reported once and not again for each of
  // its seven keys. The assertion guards errors[0] below as well.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(ToString(errors[0]), c.error);
  // No case changes the input width of camera 0, so its valid 1920 would show here if the loader
  // filled the result before it had finished checking.
  EXPECT_EQ(config.cameras[0].inputImageWidth, 0u) << "nothing is handed out";
}

// The values sit at the limits: 8194 is the first even size above 8192, and offsets of 960 and 540
// are cut from both sides, so 2 x 960 = 1920 and 2 x 540 = 1080 use up the whole picture. The case
// name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraConfigRefuses,
    testing::Values(
        BadCase{"no_cam_6", "cam_6", "", std::nullopt, "cam_6: section missing"},
        BadCase{"no_gop_in_cam_7", "cam_7", "encoderGopNumber", std::nullopt, "cam_7.encoderGopNumber: missing"},
        BadCase{"minus_one", "cam_5", "outputImageWidth", "-1",
                "cam_5.outputImageWidth: '-1' is not an unsigned number of 0 to 4294967295"},
        BadCase{"fraction", "cam_4", "cropTopOffset", "3.5",
                "cam_4.cropTopOffset: '3.5' is not an unsigned number of 0 to 4294967295"},
        BadCase{"empty", "cam_4", "cropLeftOffset", "",
                "cam_4.cropLeftOffset: '' is not an unsigned number of 0 to 4294967295"},
        BadCase{"gop_zero", "cam_6", "encoderGopNumber", "0",
                "cam_6.encoderGopNumber: 0 is not a GOP length (at least 1)"},
        BadCase{"odd_output", "cam_7", "outputImageHeight", "481",
                "cam_7.outputImageHeight: 481 is not an even size of 2 to 8192"},
        BadCase{"zero_output", "cam_7", "outputImageWidth", "0",
                "cam_7.outputImageWidth: 0 is not an even size of 2 to 8192"},
        BadCase{"huge_output", "cam_4", "outputImageWidth", "8194",
                "cam_4.outputImageWidth: 8194 is not an even size of 2 to 8192"},
        BadCase{"odd_offset", "cam_5", "cropLeftOffset", "41", "cam_5.cropLeftOffset: 41 is odd"},
        BadCase{"left_too_wide", "cam_5", "cropLeftOffset", "960",
                "cam_5.cropLeftOffset: 2 x 960 leaves no column of the input width 1920"},
        BadCase{"top_too_high", "cam_6", "cropTopOffset", "540",
                "cam_6.cropTopOffset: 2 x 540 leaves no row of the input height 1080"},
        BadCase{"input_720p", "cam_4", "inputImageHeight", "720",
                "cam_4.inputImageHeight: 720 is not the camera's frame height 1080"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(CameraConfig, EveryErrorIsReportedAndOffsetZeroIsAllowed) {
  Sections sections = ValidSections();
  sections["cam_4"]["inputImageWidth"] = "1280";
  sections["cam_4"]["inputImageHeight"] = "720";
  // Zero is even and cuts nothing, so cam_5 must add no line to the expected list.
  sections["cam_5"]["cropTopOffset"] = "0";
  sections["cam_5"]["cropLeftOffset"] = "0";
  sections["cam_7"].erase("encoderGopNumber");
  sections["cam_7"].erase("cropTopOffset");
  test_support::ScratchDir dir("nimbra_config");
  // A null result pointer is accepted when only the errors are wanted.
  const auto errors = LoadCameraConfig(dir.Write(kConfigFileName, Ini(sections)), CameraTable(), nullptr);
  std::vector<std::string> texts;
  for (const auto& error : errors) texts.push_back(ToString(error));
  // The whole list is compared, so the order counts too: by section, then by key within it. The
  // smaller cam_4 input still leaves room for its crop (120 of 720 rows, 80 of 1280 columns), so
  // no crop error joins the two size errors.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "cam_4.inputImageWidth: 1280 is not the camera's frame width 1920",
                       "cam_4.inputImageHeight: 720 is not the camera's frame height 1080",
                       "cam_7.cropTopOffset: missing",
                       "cam_7.encoderGopNumber: missing",
                   }));
}

TEST(CameraConfig, AnUnreadableFileIsOneError) {
  test_support::ScratchDir dir("nimbra_config");
  const auto missing = LoadCameraConfig(dir.File("absent.ini"), CameraTable(), nullptr);
  ASSERT_EQ(missing.size(), 1u);
  // The failure belongs to the file as a whole, so no section is named.
  EXPECT_EQ(missing[0].section, "");
  EXPECT_NE(missing[0].reason.find("cannot read " + dir.File("absent.ini")), std::string::npos);
  // The section header lacks its closing bracket, so the file opens but cannot be parsed.
  const auto malformed = LoadCameraConfig(dir.Write("bad.ini", "[cam_4\nx=1\n"), CameraTable(), nullptr);
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_NE(malformed[0].reason.find("cannot read"), std::string::npos);
  // Neither is a file: refused at once (the FIFO's open would wait for a writer).
  const std::string fifo = dir.File("fifo.ini");
  // If the FIFO were not created, the path would merely be absent and the loop would test the
  // wrong refusal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path(), fifo}) {
    SCOPED_TRACE(path);
    const auto refused = LoadCameraConfig(path, CameraTable(), nullptr);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, "cannot read " + path + ": not a regular file");
  }
}

TEST(CameraConfig, ADuplicateKeyOrSectionIsNamedWithItsSectionAndLine) {
  test_support::ScratchDir dir("nimbra_config");
  const std::string text = Ini(ValidSections());  // 8 lines a section: cam_5's keys on lines 10 to 16
  const struct {
    const char* name;
    std::string ini;
    std::string reason;
  } cases[] = {
      {"key", text.substr(0, text.find("[cam_6]")) + "outputImageWidth=320\n" + text.substr(text.find("[cam_6]")),
       "line 17: duplicate key name outputImageWidth in section cam_5"},
      {"section", text + "[cam_4]\n", "line 33: duplicate section name cam_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("dup.ini", c.ini);
    const auto errors = LoadCameraConfig(path, CameraTable(), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].reason, "cannot read " + path + ": " + c.reason);
  }
}

// Cameras of 32 x 16 pixels: a remap map is 512 floats.
TEST(CameraConfig, TheRemapFilesOfACameraWithBothKeysAreCheckedWithTheConfiguration) {
  constexpr std::uint32_t kW = 32;
  constexpr std::uint32_t kH = 16;
  // A copy of the real table, shrunk below. The loader compares the input size with the table it
  // is given, so table and INI must change together.
  std::vector<plat::camera::CameraAccessConfig> table = CameraTable();
  Sections sections = ValidSections();
  for (std::size_t i = 0; i < kCameraCount; ++i) {
    table[i].width = kW;
    table[i].height = kH;
    sections[SectionName(i)].insert_or_assign("inputImageWidth", std::to_string(kW));
    sections[SectionName(i)].insert_or_assign("inputImageHeight", std::to_string(kH));
    // The baseline offsets would not fit: 2 x 60 rows of 16 and 2 x 40 columns of 32 would add
    // crop errors to the one under test.
    sections[SectionName(i)].insert_or_assign("cropTopOffset", "0");
    sections[SectionName(i)].insert_or_assign("cropLeftOffset", "0");
  }
  test_support::ScratchDir dir("nimbra_remap_check");
  // Writes a map of the given number of floats, all 1.5 except the one at bad_at, then the raw
  // bytes of tail, and gives back its path.
  const auto map = [&](const char* name, std::size_t elements, std::size_t bad_at, float bad,
                       const std::string& tail = "") {
    std::vector<float> values(elements, 1.5F);
    if (bad_at < elements) values[bad_at] = bad;
    return dir.Write(name, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4) + tail);
  };
  // The largest size_t is never below the element count, so no element is replaced.
  const std::size_t kNone = ~std::size_t{0};
  const std::string good = map("good.bin", kW * kH, kNone, 0);
  // The files are written while this table is built, before the loop starts. Element 37 lies in
  // row 1, column 5 because 37 = 1 x 32 + 5. A map for 64 x 32 pixels holds 2048 floats, and 2049
  // bytes are 512 floats and 1 byte more.
  const struct {
    const char* name;
    std::string x;       // remapFilePathX of cam_5 (remapFilePathY: a good map)
    std::string reason;  // empty: accepted
  } cases[] = {
      {"good", good, ""},
      {"missing", dir.File("absent.bin"), "No such file or directory"},
      {"empty", map("empty.bin", 0, kNone, 0), "holds 0 elements, 512 needed"},
      {"one short", map("short.bin", kW * kH - 1, kNone, 0), "holds 511 elements, 512 needed"},
      {"one more", map("long.bin", kW * kH + 1, kNone, 0), "holds 513 elements, 512 needed"},
      {"one byte more", map("byte_more.bin", kW * kH, kNone, 0, std::string(1, '\0')),
       "holds 512 elements and 1 byte more, 512 needed"},
      {"made for a picture twice as wide and high", map("big.bin", 4 * kW * kH, kNone, 0),
       "holds 2048 elements, 512 needed"},
      {"nan", map("nan.bin", kW * kH, 37, std::nanf("")),
       "element 37 (row 1, column 5) is nan, not a finite coordinate"},
      {"infinite", map("inf.bin", kW * kH, 0, std::numeric_limits<float>::infinity()),
       "element 0 (row 0, column 0) is infinite, not a finite coordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sections with_maps = sections;
    with_maps["cam_5"]["remapFilePathX"] = c.x;
    // Y stays good in each case, so the error expected can come only from X.
    with_maps["cam_5"]["remapFilePathY"] = good;
    with_maps["cam_6"]["remapFilePathX"] = dir.File("absent.bin");  // no Y key: no undistortion, not read
    const auto errors = LoadCameraConfig(dir.Write(kConfigFileName, Ini(with_maps)), table, nullptr);
    if (c.reason.empty()) {
      EXPECT_TRUE(errors.empty()) << ToString(errors[0]);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(ToString(errors[0]), "cam_5.remapFilePathX: \"" + c.x + "\": " + c.reason);
  }
}

TEST(CameraConfig, ThePathIsTheDirectoryVariableAndTheFileName) {
  ::setenv("CM_CONFIG_FILE_PATH", "/etc/nimbra", 1);
  // The variable's value and the file name are joined with a slash.
  EXPECT_EQ(ConfigFilePath(), "/etc/nimbra/zqm_b_cam_config.ini");
  ::unsetenv("CM_CONFIG_FILE_PATH");
  EXPECT_EQ(GetEnvOrEmpty("CM_CONFIG_FILE_PATH"), "");
  // An unset variable counts as empty text, which leaves the slash and so a path in the root
  // directory.
  EXPECT_EQ(ConfigFilePath(), "/zqm_b_cam_config.ini");
}

}  // namespace
}  // namespace camera_parking

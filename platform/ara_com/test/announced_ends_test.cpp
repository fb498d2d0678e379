// The ends of withdrawn writers that a participant announces in its USER_DATA: any participant of the domain can
// write any USER_DATA, so what does not parse, or names another participant's writers, gives nothing.
#include "announced_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ara::com::internal::dds::AnnouncementText;
using ara::com::internal::dds::ParseAnnouncedEnds;
using ara::com::internal::dds::ParseWriterCreated;
using ara::com::internal::dds::WriterCreatedText;
using ara::com::internal::dds::WriterEnd;
using ara::com::transport::WriterId;

// A GUID with the prefix 01 10 3b 10 9c c1 de be 9a e1 70 20 and the entity id `entity`.
WriterId Guid(std::uint32_t entity, std::uint8_t first = 0x01) {
  WriterId id{first, 0x10, 0x3b, 0x10, 0x9c, 0xc1, 0xde, 0xbe, 0x9a, 0xe1, 0x70, 0x20};
  for (std::size_t b = 0; b < 4; ++b) id[12 + b] = static_cast<std::uint8_t>(entity >> (24 - 8 * b));
  return id;
}

std::vector<WriterEnd> Parse(const std::string& text) {
  return ParseAnnouncedEnds(text.data(), text.size(), Guid(0x1c1));
}

TEST(AnnouncedEnds, TheTextReadsBackAsTheEndsOfTheParticipantsOwnWriters) {
  const std::vector<WriterEnd> ends{{Guid(0x203), 249}, {Guid(0x1403), 1}, {Guid(0x7fffff03), 4294967296000}};
  const std::string text = AnnouncementText(ends);
  EXPECT_EQ(text.substr(0, 56), "ara_com_last_sequence=1103b10:9cc1debe:9ae17020:203/249,");
  EXPECT_EQ(Parse(text), ends);
}

// A repeated announcement differs from the one before (or the middleware would not send it again) and reads back
// as the same ends.
TEST(AnnouncedEnds, ARepetitionChangesTheTextButNotTheEnds) {
  const std::vector<WriterEnd> ends{{Guid(0x203), 249}, {Guid(0x1403), 1}};
  EXPECT_NE(AnnouncementText(ends, 1), AnnouncementText(ends, 0));
  EXPECT_NE(AnnouncementText(ends, 2), AnnouncementText(ends, 1));
  EXPECT_EQ(AnnouncementText(ends, 3), AnnouncementText(ends) + ",#3");
  for (const std::uint64_t repetition : {0u, 1u, 17u}) EXPECT_EQ(Parse(AnnouncementText(ends, repetition)), ends);
}

// An event writer's USER_DATA: its creation time, or nothing of that form (another program's writer).
TEST(WriterCreated, OnlyTheWholeMarkGivesACreationTime) {
  std::int64_t created = -1;
  const std::string text = WriterCreatedText(1'797'574'055'684'311'000);
  EXPECT_EQ(text, "ara_com_writer_created=1797574055684311000");
  ASSERT_TRUE(ParseWriterCreated(text.data(), text.size(), &created));
  EXPECT_EQ(created, 1'797'574'055'684'311'000);
  for (const std::string& bad :
       {std::string("ara_com_writer_created="), std::string("ara_com_writer_created=-5"),
        std::string("ara_com_writer_created=12x"), std::string("ara_com_writer_created=9223372036854775808"),
        std::string("ara_com_writer_create=12"), std::string("x"), std::string()}) {
    created = -1;
    EXPECT_FALSE(ParseWriterCreated(bad.data(), bad.size(), &created)) << bad;
    EXPECT_EQ(created, -1) << bad;
  }
  EXPECT_FALSE(ParseWriterCreated(nullptr, 4, &created));
}

TEST(AnnouncedEnds, AnythingButAnEntryOfTheParticipantsOwnWritersGivesNothing) {
  const std::string own = "1103b10:9cc1debe:9ae17020:203";
  const struct {
    std::string text;
    std::size_t ends;
  } cases[] = {
      {"ara_com_last_sequence=" + own + "/7", 1},
      {"ara_com_last_sequence=1103b11:9cc1debe:9ae17020:203/7", 0},  // another participant's writer
      {"ara_com_last_sequence=2103b10:9cc1debe:9ae17020:203/7", 0},  // the same, first byte
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17021:203/7", 0},  // the same, last byte of the prefix
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17020:203/7,1103b11:9cc1debe:9ae17020:203/9", 1},
      {"ara_com_last_sequence=" + own + "/0", 0},                     // no sample
      {"ara_com_last_sequence=" + own + "/18446744073709551616", 0},  // above 64 bits
      {"ara_com_last_sequence=" + own + "/-1", 0},
      {"ara_com_last_sequence=" + own + "/", 0},
      {"ara_com_last_sequence=" + own, 0},
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17020/7", 0},        // three words
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17020:203:1/7", 0},  // five
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17020:123456789/7", 0},
      {"ara_com_last_sequence=1103b10::9ae17020:203/7", 0},
      {"ara_com_last_sequence=1103b10:9cc1debe:9ae17020:20g/7", 0},
      {"ara_com_last_sequence=,,/,:" + own + "/7,", 0},
      {"ara_com_last_sequence=", 0},
      {"ara_com_last_sequenc", 0},
      {"other=" + own + "/7", 0},
      {"", 0},
      {std::string("ara_com_last_sequence=1103b10:9cc1debe:9ae17020:203/7\0,", 56), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).size(), c.ends) << c.text;
  EXPECT_TRUE(ParseAnnouncedEnds(nullptr, 5, Guid(0x1c1)).empty());
}

}  // namespace

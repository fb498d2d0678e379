// The CDR form of a sample on DDS and the count of missed samples from the writers' sequence numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ara/com/transport/cdr_sample.h"
#include "ara/com/transport/sequence_gaps.h"

namespace {

using ara::com::transport::CdrSample;
using ara::com::transport::ParseCdr;
using ara::com::transport::SequenceGaps;
using ara::com::transport::WriterId;

// Encapsulation header, writer id 0xA0..0xAF, sequence number 0x0102030405060708, payload length 3, payload, padding.
const std::vector<std::uint8_t> kLittleEndian = {0x00, 0x01, 0x00, 0x01,  // CDR_LE
                                                 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // writer
                                                 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
                                                 0x03, 0x00, 0x00, 0x00,                          // length
                                                 0x11, 0x22, 0x33, 0x00};
const std::vector<std::uint8_t> kBigEndian = {0x00, 0x00, 0x00, 0x01,  // CDR_BE
                                              0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // writer
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // sequence
                                              0x00, 0x00, 0x00, 0x03,                          // length
                                              0x11, 0x22, 0x33, 0x00};

TEST(CdrSample, BothByteOrdersGiveWriterSequenceAndPayload) {
  for (const auto* bytes : {&kLittleEndian, &kBigEndian}) {
    CdrSample sample;
    ASSERT_TRUE(ParseCdr(bytes->data(), bytes->size(), &sample));
    EXPECT_EQ(sample.payload, bytes->data() + 32);
    EXPECT_EQ(sample.size, 3u);
    EXPECT_EQ(sample.sequence, 0x0102030405060708u);
    EXPECT_EQ(ara::com::transport::ToString(sample.writer), "a0a1a2a3:a4a5a6a7:a8a9aaab:acadaeaf");
  }
}

TEST(CdrSample, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"header only", {0x00, 0x01, 0x00, 0x00}});
  cases.push_back({"one byte short of the length", {kLittleEndian.begin(), kLittleEndian.begin() + 31}});
  cases.push_back({"payload cut", {kLittleEndian.begin(), kLittleEndian.begin() + 34}});
  Case unknown{"unknown encapsulation", kLittleEndian};
  unknown.bytes[1] = 0x07;
  cases.push_back(unknown);
  Case first_byte{"first byte not 0", kLittleEndian};
  first_byte.bytes[0] = 0x01;
  cases.push_back(first_byte);
  Case huge{"length past the end", kLittleEndian};
  huge.bytes[31] = 0x80;
  cases.push_back(huge);
  for (const Case& c : cases) {
    CdrSample sample;
    EXPECT_FALSE(ParseCdr(c.bytes.data(), c.bytes.size(), &sample)) << c.name;
    EXPECT_EQ(sample.payload, nullptr) << c.name;
  }
  // Exactly the payload, no padding: accepted.
  CdrSample sample;
  EXPECT_TRUE(ParseCdr(kLittleEndian.data(), 35, &sample));
}

WriterId Writer(std::uint8_t n) {
  WriterId id{};
  id[15] = n;
  return id;
}

TEST(SequenceGaps, CountsTheGapsAfterEachWritersFirstSample) {
  struct Note {
    std::uint8_t writer;
    std::uint64_t sequence;
    std::uint64_t missed_before;
  };
  const std::vector<Note> notes = {
      {1, 5, 0},   // the first of writer 1: what it sent before is not counted
      {1, 6, 0},   //
      {1, 9, 2},   // 7 and 8 missed
      {2, 40, 0},  // another writer's first
      {1, 9, 0},   // twice: no count
      {1, 8, 0},   // late: no count
      {0, 0, 0},   // no sequence number: neither counted nor checked
      {2, 41, 0},  //
      {1, 10, 0},  //
      {2, 50, 8},  // 42 to 49
      {1, 11, 0},
  };
  SequenceGaps gaps;
  for (const Note& note : notes) {
    EXPECT_EQ(gaps.Note(Writer(note.writer), note.sequence), note.missed_before)
        << "writer " << int(note.writer) << " sequence " << note.sequence;
  }
  const auto missed = gaps.Missed();
  EXPECT_EQ(missed.total, 10u);
  ASSERT_EQ(missed.by_writer.size(), 2u);
  EXPECT_EQ(missed.by_writer[0].writer, "0:0:0:1");
  EXPECT_EQ(missed.by_writer[0].received, 7u);
  EXPECT_EQ(missed.by_writer[0].missed, 2u);
  EXPECT_EQ(missed.by_writer[1].writer, "0:0:0:2");
  EXPECT_EQ(missed.by_writer[1].received, 3u);
  EXPECT_EQ(missed.by_writer[1].missed, 8u);

  // The tails the writers announced: writer 1 ended at 15 (12 to 15 never came), writer 2 at 50 (nothing lacks),
  // writer 3 (never received from) at 7 (not counted: counting starts at a writer's first sample); an end before
  // the last received counts nothing.
  for (const std::uint64_t first_end : {std::uint64_t{15}, std::uint64_t{3}}) {
    SequenceGaps announced([first_end](const WriterId& writer) -> std::uint64_t {
      switch (writer[15]) {
        case 1: return first_end;
        case 2: return 50;
        case 3: return 7;
        default: return 0;
      }
    });
    for (const Note& note : notes) announced.Note(Writer(note.writer), note.sequence);
    const auto with_tails = announced.Missed();
    const std::uint64_t tail = first_end == 15 ? 4 : 0;
    EXPECT_EQ(with_tails.total, 10u + tail);
    EXPECT_EQ(with_tails.by_writer[0].missed, 2u + tail);
    EXPECT_EQ(with_tails.by_writer[1].missed, 8u);
    EXPECT_EQ(announced.Total(), 10u) << "the gaps alone";
  }
}

// A writer that appeared while the reader was there is counted from its first sample: what it sent before the
// reader's first from it is missed, and with nothing received its announced end counts everything. A writer already
// received from is not changed by a late note that it appeared.
TEST(SequenceGaps, AWriterThatAppearedIsCountedFromItsFirstSample) {
  SequenceGaps gaps([](const WriterId& writer) -> std::uint64_t { return writer[15] == 3 ? 9 : 0; });
  gaps.Appeared(Writer(1));
  EXPECT_EQ(gaps.Note(Writer(1), 5), 4u);  // 1 to 4 never came
  EXPECT_EQ(gaps.Note(Writer(1), 6), 0u);
  gaps.Appeared(Writer(1));  // again: nothing changes
  EXPECT_EQ(gaps.Note(Writer(2), 30), 0u);
  gaps.Appeared(Writer(2));  // received from first: counted from its first received, as before
  EXPECT_EQ(gaps.Note(Writer(2), 31), 0u);
  gaps.Appeared(Writer(3));  // nothing received of it; it announced 9 as its last
  gaps.Appeared(Writer(4));  // nothing received, nothing announced
  const auto missed = gaps.Missed();
  ASSERT_EQ(missed.by_writer.size(), 4u);
  EXPECT_EQ(missed.by_writer[0].received, 2u);
  EXPECT_EQ(missed.by_writer[0].missed, 4u);
  EXPECT_EQ(missed.by_writer[1].missed, 0u);
  EXPECT_EQ(missed.by_writer[2].received, 0u);
  EXPECT_EQ(missed.by_writer[2].missed, 9u);
  EXPECT_EQ(missed.by_writer[3].missed, 0u);
  EXPECT_EQ(missed.total, 13u);
}

}  // namespace

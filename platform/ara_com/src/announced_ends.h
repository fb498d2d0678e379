// What a process announces through discovery, in USER_DATA, which comes from any participant of the domain: it is
// read as outside input.
// - Its participant's: the withdrawn writers' ends: "ara_com_last_sequence=" and, for each of its newest withdrawn
//   writers, "<writer id>/<sequence number of its last sample>", separated by ","; a repeated announcement ends with
//   ",#<repetition>" (the middleware sends a participant's USER_DATA again only when it changed).
// - Each event writer's: "ara_com_writer_created=<the writer's creation time, ns since the epoch>", which marks it as
//   an ara::com event writer and tells a reader whether the writer appeared after the reader was there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ara/com/transport/transport.h"

namespace ara::com::internal::dds {

inline constexpr char kLastSequenceKey[] = "ara_com_last_sequence=";

using WriterEnd = std::pair<transport::WriterId, std::uint64_t>;  // writer, sequence number of its last sample

inline constexpr char kWriterCreatedKey[] = "ara_com_writer_created=";

// The announcement's text for `ends`; a repetition above 0 is appended.
std::string AnnouncementText(const std::vector<WriterEnd>& ends, std::uint64_t repetition = 0);

// The ends that the USER_DATA `data` (`size` bytes) of the participant `participant` (its GUID) announces. Only
// writers of that participant (their GUID prefix is its own) count: a participant cannot end another's writers.
// Entries that do not parse, and text without the key, give nothing.
std::vector<WriterEnd> ParseAnnouncedEnds(const void* data, std::size_t size, const transport::WriterId& participant);

// An event writer's USER_DATA for its creation time.
std::string WriterCreatedText(std::int64_t created_ns);
// The creation time in an event writer's USER_DATA `data` (`size` bytes); false when it is not of that form (not an
// ara::com event writer).
bool ParseWriterCreated(const void* data, std::size_t size, std::int64_t* created_ns);

}  // namespace ara::com::internal::dds

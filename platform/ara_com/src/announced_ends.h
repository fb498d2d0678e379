// The announcement of withdrawn writers' ends that a process puts in its participant's USER_DATA:
// "ara_com_last_sequence=" and, for each of its newest withdrawn writers, "<writer id>/<sequence number of its last
// sample>", separated by ",". USER_DATA comes from any participant of the domain: it is read as outside input.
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

// The announcement's text for `ends`.
std::string AnnouncementText(const std::vector<WriterEnd>& ends);

// The ends that the USER_DATA `data` (`size` bytes) of the participant `participant` (its GUID) announces. Only
// writers of that participant (their GUID prefix is its own) count: a participant cannot end another's writers.
// Entries that do not parse, and text without the key, give nothing.
std::vector<WriterEnd> ParseAnnouncedEnds(const void* data, std::size_t size, const transport::WriterId& participant);

}  // namespace ara::com::internal::dds

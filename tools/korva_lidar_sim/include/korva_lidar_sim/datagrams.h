// The datagrams a sub-command sends or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace korva_sim {

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::uint64_t time_us = 0;  // offset from the first datagram (captures); 0 otherwise
};

// The deterministic bytes of the pattern datagram at position `index` of a list: tests rebuild them to check
// that a datagram arrived intact.
std::vector<std::uint8_t> PatternDatagram(std::size_t size, std::uint32_t index);

// The whole file as one datagram; false with the reason in `*error`.
bool ReadDatagramFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

// Adds the repeatable options --pattern SIZE and --datagram FILE.
void AddDatagramOptions(boost::program_options::options_description* options);
// The datagrams of those options in command-line order (pattern datagrams numbered by their position).
bool CollectDatagrams(const boost::program_options::parsed_options& parsed, std::vector<Datagram>* datagrams,
                      std::string* error);

// The UDP payloads of a capture with their time offsets, read through the library's capture source.
bool ReadCaptureDatagrams(const std::string& path, std::vector<Datagram>* datagrams, std::string* error);

}  // namespace korva_sim

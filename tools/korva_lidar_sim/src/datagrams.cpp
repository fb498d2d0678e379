#include "korva_lidar_sim/datagrams.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korva_sim {

std::vector<std::uint8_t> PatternDatagram(std::size_t size, std::uint32_t index) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31u) ^ (i >> 8) ^ (index * 97u + 13u));
  }
  return bytes;
}

bool ReadDatagramFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace korva_sim

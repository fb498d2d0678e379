// Helpers of the seed writers: each writes the seeds of one fuzz target, built with the project's own builders,
// into the directory the build names on its command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// The seed directory from `seed_writer <dir>`; prints the usage and returns "" otherwise.
inline std::string SeedDirectory(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argc > 0 ? argv[0] : "seed_writer");
    return std::string();
  }
  return argv[1];
}

// Collects seeds and writes each as <dir>/<name>; Finish() reports the first failure as the exit status.
class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

  void Write(const std::string& name, const void* data, std::size_t size) {
    std::ofstream file(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) {
      std::fprintf(stderr, "cannot write seed %s/%s\n", dir_.c_str(), name.c_str());
      ok_ = false;
    }
    ++count_;
  }
  void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    Write(name, bytes.data(), bytes.size());
  }
  void Write(const std::string& name, std::string_view text) { Write(name, text.data(), text.size()); }

  // 0 when every seed was written, 1 otherwise (or when there was none).
  int Finish() const {
    if (count_ == 0) std::fprintf(stderr, "no seed written to %s\n", dir_.c_str());
    return ok_ && count_ > 0 ? 0 : 1;
  }

 private:
  std::string dir_;
  bool ok_ = true;
  int count_ = 0;
};

}  // namespace fuzz_support

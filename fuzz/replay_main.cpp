// The main of a fuzz target outside the fuzz configuration: calls LLVMFuzzerTestOneInput once on every file named on
// the command line or lying in a directory named there (not recursively), in name order, each in a heap block of
// exactly its size so that a read past an input is caught by the address sanitizer of the test build.
//
// A named path that does not exist is skipped with a note (a target's regression directory may not exist yet).
// Exit status 0 when every input ran; 1 when a path cannot be read or no input was found at all. A failing input
// ends the process the way it would end the fuzzer (sanitizer report, abort).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool ReadFile(const fs::path& path, std::vector<char>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Files to replay for one command-line path; false when it exists but cannot be listed.
bool CollectInputs(const fs::path& path, std::vector<fs::path>* files) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    std::printf("fuzz replay: %s does not exist, skipped\n", path.c_str());
    return true;
  }
  if (!fs::is_directory(status)) {
    files->push_back(path);
    return true;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) entries.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  std::sort(entries.begin(), entries.end());
  files->insert(files->end(), entries.begin(), entries.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!CollectInputs(argv[i], &files)) return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "fuzz replay: no input found\n");
    return 1;
  }
  std::vector<char> bytes;
  for (const fs::path& file : files) {
    if (!ReadFile(file, &bytes)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
      return 1;
    }
    // Exactly the input's bytes, nothing after them.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
  }
  std::printf("fuzz replay: %zu inputs ran\n", files.size());
  return 0;
}

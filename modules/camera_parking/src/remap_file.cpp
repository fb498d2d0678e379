/*
 * Loads a map of 4-byte floats from a file, or says why it cannot be used. ReadRemapFile accepts
 * only a regular file of exactly the wanted size and reads it whole; CheckRemapFile builds on it
 * and also refuses values that are not finite. An empty result means failure from the first and
 * success from the second.
 */
#include "camera_parking/remap_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace camera_parking {
namespace {

// Closes the file on every return path; copying is deleted because two owners would close the same
// descriptor twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads exactly `size` bytes from the start of the file; false on an error or an early end.
bool ReadAll(int fd, std::uint8_t* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, static_cast<std::size_t>(size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, so a file that shrank after its size was taken fails here
    // instead of looping.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<float>> ReadRemapFile(const std::string& path, std::uint64_t elements, std::string* why) {
  static_assert(sizeof(float) == 4, "remap elements are 4 bytes");
  const auto refuse = [why](std::string reason) -> std::optional<std::vector<float>> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (path.empty()) return refuse("an empty path");
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file reads the same either way.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return refuse(std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  const auto bytes = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  // Whole elements only: 10 bytes hold 2, and the 2 bytes left over are checked separately below.
  const std::uint64_t held = RemapElementCount(bytes);
  if (held != elements) {
    return refuse("holds " + std::to_string(held) + " elements, " + std::to_string(elements) + " needed");
  }
  // Bytes after the last element are no part of a map of 4-byte elements (a header before it would shift them all).
  if (const std::uint64_t more = bytes - held * 4; more != 0) {
    return refuse("holds " + std::to_string(held) + " elements and " + std::to_string(more) +
                  (more == 1 ? " byte" : " bytes") + " more, " + std::to_string(elements) + " needed");
  }
  std::vector<float> values(static_cast<std::size_t>(elements));
  // Reaching the end of the file leaves errno alone, so a zero after the read means an early end
  // and not an error.
  errno = 0;
  if (!ReadAll(file.get(), reinterpret_cast<std::uint8_t*>(values.data()), elements * 4)) {
    return refuse(errno != 0 ? std::strerror(errno) : "ended early");
  }
  return values;
}

std::optional<std::string> CheckRemapFile(const std::string& path, std::uint32_t width, std::uint32_t height) {
  std::string why;
  // Widened before the multiplication, so that the product cannot wrap at 32 bits.
  const std::optional<std::vector<float>> values = ReadRemapFile(path, std::uint64_t{width} * height, &why);
  if (!values) return why;
  const auto bad = std::find_if(values->begin(), values->end(), [](float v) { return !std::isfinite(v); });
  if (bad == values->end()) return std::nullopt;
  // Elements lie row by row: at width 1920, element 1925 is row 1, column 5. A width of 0 never
  // gets to the division, as the map is then empty.
  const auto index = static_cast<std::uint64_t>(bad - values->begin());
  return "element " + std::to_string(index) + " (row " + std::to_string(index / width) + ", column " +
         std::to_string(index % width) + ") is " + (std::isnan(*bad) ? "nan" : "infinite") +
         ", not a finite coordinate";
}

}  // namespace camera_parking

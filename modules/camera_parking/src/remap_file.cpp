#include "camera_parking/remap_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace camera_parking {
namespace {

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
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<float>> ReadRemapFile(const std::string& path, std::uint64_t elements) {
  static_assert(sizeof(float) == 4, "remap elements are 4 bytes");
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file reads the same either way.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      RemapElementCount(static_cast<std::uint64_t>(info.st_size)) < elements) {
    return std::nullopt;
  }
  std::vector<float> values(static_cast<std::size_t>(elements));
  if (!ReadAll(file.get(), reinterpret_cast<std::uint8_t*>(values.data()), elements * 4)) return std::nullopt;
  return values;
}

}  // namespace camera_parking

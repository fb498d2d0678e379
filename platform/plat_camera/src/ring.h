// A camera's ring of frame buffers, shared with the frames it lends out (they give their buffer back when
// destroyed, also after the camera was closed). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plat::camera::internal {

class Ring {
 public:
  Ring(std::size_t frame_bytes, std::uint32_t size) : frame_bytes_(frame_bytes), blocks_(size), taken_(size, false) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // A free buffer, allocated on first use; none when every buffer is taken or memory ran out.
  std::optional<std::uint32_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint32_t i = 0; i < taken_.size(); ++i) {
      if (taken_[i]) continue;
      if (!blocks_[i]) {
        const std::size_t bytes = (frame_bytes_ + kAlignment - 1) / kAlignment * kAlignment;
        blocks_[i].reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, bytes)));
        if (!blocks_[i]) return std::nullopt;
      }
      taken_[i] = true;
      return i;
    }
    return std::nullopt;
  }

  void Give(std::uint32_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_[block] = false;
  }

  // The buffer's bytes; stable while the buffer is taken.
  std::uint8_t* Data(std::uint32_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_[block].get();
  }
  std::size_t FrameBytes() const noexcept { return frame_bytes_; }

  // Buffers taken now: waiting to be fetched, or lent out and not yet given back.
  std::uint32_t Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t taken = 0;
    for (const bool t : taken_) taken += t ? 1 : 0;
    return taken;
  }

 private:
  static constexpr std::size_t kAlignment = 64;
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };

  const std::size_t frame_bytes_;
  std::mutex mutex_;  // guards blocks_, taken_
  std::vector<std::unique_ptr<std::uint8_t, Free>> blocks_;
  std::vector<bool> taken_;
};

}  // namespace plat::camera::internal

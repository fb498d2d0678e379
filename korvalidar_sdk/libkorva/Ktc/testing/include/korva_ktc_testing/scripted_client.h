// A KTC channel without a socket, for unit tests and fuzz targets: Send records the request, Receive hands out a
// given reply stream in chunks of chosen sizes, then reports the peer's close (0). Open and Close are counted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korva/lidar/client_base.h"

namespace korva_ktc_testing {

class ScriptedClient : public korva::lidar::ClientBase {
 public:
  // `chunks`: the most each Receive returns, used in turn and cyclically (empty: no limit besides the caller's).
  explicit ScriptedClient(std::vector<std::uint8_t> stream, std::vector<std::size_t> chunks = {})
      : stream_(std::move(stream)), chunks_(std::move(chunks)) {
    opened_ = true;
  }

  bool Open(std::string ip, std::uint16_t port, bool, const char*, const char*, const char*) override {
    ++opens_;
    ip_ = std::move(ip);
    port_ = port;
    opened_ = true;
    return true;
  }
  void Close() override {
    ++closes_;
    opened_ = false;
  }
  bool IsOpened() override { return opened_; }
  int Send(const std::uint8_t* data, std::uint16_t len, int) override {
    if (short_send_) return len > 0 ? len - 1 : -1;
    sent_.insert(sent_.end(), data, data + len);
    return len;
  }
  int Receive(std::uint8_t* buffer, std::uint32_t len, int) override {
    if (len == 0) return 0;
    std::size_t most = len;
    if (!chunks_.empty()) most = std::min(most, std::max<std::size_t>(chunks_[next_chunk_++ % chunks_.size()], 1));
    const std::size_t count = std::min(most, stream_.size() - read_);
    if (count == 0) {
      opened_ = false;  // the peer closed
      return 0;
    }
    std::memcpy(buffer, stream_.data() + read_, count);
    read_ += count;
    ++receives_;
    return static_cast<int>(count);
  }

  // The next Send reports one byte less than asked.
  void FailSends() { short_send_ = true; }

  const std::vector<std::uint8_t>& sent() const { return sent_; }
  std::size_t read() const { return read_; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  int receives() const { return receives_; }

 private:
  std::vector<std::uint8_t> stream_;
  std::vector<std::size_t> chunks_;
  std::size_t next_chunk_ = 0;
  std::size_t read_ = 0;
  std::vector<std::uint8_t> sent_;
  bool short_send_ = false;
  int opens_ = 0;
  int closes_ = 0;
  int receives_ = 0;
};

}  // namespace korva_ktc_testing

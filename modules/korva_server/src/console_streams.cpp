#include "korva_server/console_streams.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "console_lines/line_queue.h"

namespace korva_server {
namespace {

// How long a line for standard error waits at most for the lines printed before it on standard output.
constexpr std::chrono::seconds kErrorLineWait{1};
// Between two looks at whether the output has room.
constexpr std::chrono::milliseconds kRoomCheck{100};

// stdio's write of a stream: the text into the queue named by the cookie. A full queue drops it (and counts it);
// either way stdio takes the text as written, so that it never retries nor waits for a reader.
ssize_t WriteIntoQueue(void* cookie, const char* data, std::size_t size) {
  (void)static_cast<console::LineQueue*>(cookie)->Write(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

ssize_t WriteIntoErrorQueue(void* cookie, const char* data, std::size_t size) {
  (void)WaitForStandardOutput(kErrorLineWait);
  return WriteIntoQueue(cookie, data, size);
}

std::FILE* QueueStream(console::LineQueue& queue, cookie_write_function_t* write) {
  cookie_io_functions_t functions{};
  functions.write = write;
  std::FILE* stream = ::fopencookie(&queue, "w", functions);
  // Whole lines per queue entry, as printf writes them.
  if (stream != nullptr) (void)std::setvbuf(stream, nullptr, _IOLBF, 0);
  return stream;
}

}  // namespace

bool WaitForStandardOutput(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (console::Out().Flush(std::clamp(left, std::chrono::milliseconds(0), kRoomCheck))) return true;
    pollfd output{console::Out().Fd(), POLLOUT, 0};
    const bool has_room = ::poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0;
    if (!has_room || std::chrono::steady_clock::now() >= deadline) return false;  // the order is given up
  }
}

bool RouteStandardStreamsThroughLineQueues() {
  std::FILE* out = QueueStream(console::Out(), WriteIntoQueue);
  std::FILE* err = QueueStream(console::Err(), WriteIntoErrorQueue);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return false;
  }
  // What printf left in stdio's buffer for standard output goes ahead of the queue's next line.
  (void)console::Out().Write({});
  stdout = out;
  stderr = err;
  return true;
}

}  // namespace korva_server

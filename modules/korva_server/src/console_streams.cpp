#include "korva_server/console_streams.h"

#include <cstdio>
#include <string_view>

#include "console_lines/line_queue.h"

namespace korva_server {
namespace {

// stdio's write of a stream: the text into the queue named by the cookie. A full queue drops it (and counts it);
// either way stdio takes the text as written, so that it never retries nor waits.
ssize_t WriteIntoQueue(void* cookie, const char* data, std::size_t size) {
  (void)static_cast<console::LineQueue*>(cookie)->Write(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

std::FILE* QueueStream(console::LineQueue& queue) {
  cookie_io_functions_t functions{};
  functions.write = WriteIntoQueue;
  std::FILE* stream = ::fopencookie(&queue, "w", functions);
  // Whole lines per queue entry, as printf writes them.
  if (stream != nullptr) (void)std::setvbuf(stream, nullptr, _IOLBF, 0);
  return stream;
}

}  // namespace

bool RouteStandardStreamsThroughLineQueues() {
  std::FILE* out = QueueStream(console::Out());
  std::FILE* err = QueueStream(console::Err());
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

// Test hooks of the accelerator runtime and media processing stand-in: forced failures, the call record, the
// run mode, and views of the live resources. Thread-safe. Not part of the platform's interface: only tests,
// tools and benchmarks include this header.
//
// The same hooks work across processes through the environment, read at the first call:
//   PLAT_MEDIA_RUN_MODE=host           the run mode is host (default device);
//   PLAT_MEDIA_FAIL=<call>:<times>[:<code>[:<after>]],...   as FailNext (code decimal or 0x hex);
//   PLAT_MEDIA_CALL_RECORD=<file>      every call appends its record line to <file>;
//   PLAT_MEDIA_VENC_PTS=zero           as SetZeroStreamPts(true) ("frame", the default: each frame's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acc/acc_runtime.h"

namespace plat::media_test {

// The names of every call of the stand-in ("accInit", "mpe_venc_send_frame", ...).
const std::vector<std::string>& CallNames();

// After `after` calls of `call` that go their normal way, the next `times` calls fail with `code` (default
// ACC_ERROR_FORCED or MPE_ERR_FORCED) and change nothing; mpe_venc_get_fd returns -code. False for a name that
// is not in CallNames().
bool FailNext(const std::string& call, int times = 1, std::int32_t code = 0, int after = 0);

struct CallRecord {
  std::string call;       // the function's name
  std::string arguments;  // "key=value" words: every scalar argument and every field of each record argument,
                          // e.g. "chn=0 width=1920 height=1080 ... pts=2000000000"; outputs follow on success
  std::int32_t result = 0;
  std::string Line() const;  // "<call> <arguments> result=<result>", the line of PLAT_MEDIA_CALL_RECORD
};
// Calls are recorded in order; the last kRecordCapacity are kept (older ones are dropped first and counted).
constexpr std::size_t kRecordCapacity = 4096;
std::vector<CallRecord> Calls();
// Only the records of one call.
std::vector<CallRecord> Calls(const std::string& call);
std::uint64_t DroppedRecords();
// The value of `key` in a record's arguments, or nothing.
std::optional<std::string> Argument(const CallRecord& record, const std::string& key);

// The process's run mode from now on (overrides PLAT_MEDIA_RUN_MODE).
void SetRunMode(accrtRunMode mode);

// Media memory blocks allocated and not freed, and their bytes.
std::size_t LiveMediaBlocks();
std::uint64_t LiveMediaBytes();
// Users of the media system (mpe_sys_init calls not yet exited).
int MediaSystemUsers();
// Open channels and event-wait handles.
std::size_t LiveVpcChannels();
std::size_t LiveVencChannels();
std::size_t LiveEpollHandles();

// From the next stream on, the packs of encoder channel `channel` report `offset` as their offset, whatever
// their length (to show a caller's check of offsets against lengths); 0 is the normal offset.
void SetPackOffset(std::uint32_t channel, std::uint32_t offset);

// From the next stream on, every encoder channel's packs report pts 0 instead of their frame's time stamp (an
// encoder that does not echo the time stamps it is given); false restores the echo.
void SetZeroStreamPts(bool zero);

// Back to the state at process start: every channel, handle, block, context and user is released, forced
// failures, records and the run mode are cleared (the environment is read again at the next call). Streams
// handed out must have been released.
void Reset();

}  // namespace plat::media_test

// Test hooks of the camera stand-in: scripted deliveries, forced failures, the call record and the pattern.
// Thread-safe. Not part of the camera library: only tests and tools include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::camera::test {

// Before CameraInit: deliveries only by Deliver (true) or at the set rate (false, the default).
void UseScript(bool scripted);
// Before CameraInit: frames per second of every camera (overrides PLAT_CAMERA_FPS).
void SetFrameRate(double frames_per_second);

// How the timed deliveries go on when the consumer is slower than the rate.
enum class Pace {
  kRate,      // a frame every period; a frame that finds the ring full is dropped and counted
  kReleased,  // a camera's next frame waits for the first tick after every frame it delivered before was fetched
              // and given back, so that a slow consumer gets every frame (PLAT_CAMERA_PACE=released)
};
// Before CameraInit (overrides PLAT_CAMERA_PACE).
void SetPace(Pace pace);
// Before CameraInit: each camera delivers its first `frames` frames and then no more, timed or scripted
// (overrides PLAT_CAMERA_FRAMES; 0 or unset: without end).
void SetFrameLimit(std::uint64_t frames);
// Added to CLOCK_REALTIME in every stamp (overrides PLAT_CAMERA_STAMP_OFFSET_S).
void SetStampOffset(std::chrono::nanoseconds offset);

// One delivery: each id of the table gets a new frame (dropped when its ring is full); every id, also one that
// is not in the table, is reported by the next CameraWaitEvents in this order.
void Deliver(const std::vector<std::uint32_t>& ids);

enum class Call { kInit, kWaitEvents, kGetData };
// The next `times` calls of `call` (for kGetData: of that camera id; 0 means any) fail with `code`.
// A failing CameraWaitEvents returns an empty list; a failing CameraGetData changes nothing.
void FailNext(Call call, int times = 1, std::int32_t code = 0x0CFF, std::uint32_t camera_id = 0);
// The next `times` CameraGetData calls for the camera succeed without adding a frame.
void FetchNothingNext(std::uint32_t camera_id, int times = 1);

struct CallRecord {
  std::string call;  // "CameraInit", "CameraWaitEvents", "CameraGetData", "CameraDeInit"
  // The line written to PLAT_CAMERA_CALL_RECORD, e.g. "CameraGetData id=5 result=0 frames=1 seq=7
  // stamps=1700000000.000000001" (a fetch names each frame's sequence number and stamp, seconds.nanoseconds).
  std::string text;
  std::int32_t result = 0;
};
// The last kRecordCapacity calls (older ones are dropped first and counted).
constexpr std::size_t kRecordCapacity = 4096;
std::vector<CallRecord> Calls();
std::uint64_t DroppedRecords();
// Frames a camera could not deliver because its ring had no free buffer or its frame file could not give them.
std::uint64_t DroppedFrames(std::uint32_t camera_id);

// The pattern picture of frame `sequence` of a camera (NV12, width x height x 3 / 2 bytes at `data`):
// a band of the top eighth of the rows whose luma tells the camera (40, 90, 140, 190 for ids 4 to 7,
// i.e. 40 + 50 x (id mod 4)), below it 16 rows holding the low bits of the sequence (32, or as many as fit the
// width) as squares of 16 x 16 pixels (most significant first, 235 for a 1 and 16 for a 0), and a diagonal luma
// gradient that moves
// 2 pixels a frame; U rises from 96 to 159 from left to right, V is 100 + 20 x (id mod 4).
void FillPattern(std::uint32_t camera_id, std::uint64_t sequence, std::uint8_t* data, std::uint32_t width,
                 std::uint32_t height);
// The sequence number that FillPattern wrote into a picture.
std::uint32_t ReadPatternSequence(const std::uint8_t* data, std::uint32_t width, std::uint32_t height);

// Back to the state at process start (CameraDeInit first when initialised); frames already fetched keep their
// buffers.
void Reset();

}  // namespace plat::camera::test

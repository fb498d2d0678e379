// The platform camera library: opening the cameras of a table, waiting for deliveries, fetching frames.
//
// Each camera keeps a ring of kRingSize frame buffers: a new frame takes a free buffer of the ring (with none
// free the frame is dropped and counted) and waits there until it is fetched; a fetched frame holds its buffer
// until its CameraData is destroyed. Every call is thread-safe.
//
// The stand-in delivers from each camera at a set rate (PLAT_CAMERA_FPS, default 30 frames a second; from the first
// CameraWaitEvents or CameraGetData after CameraInit on, so that a consumer may open the cameras well before it reads
// them), or only when a test scripts a delivery (plat/camera/camera_test.h). PLAT_CAMERA_PACE=released holds a camera's
// next frame until the consumer gave back every frame before it (no frame is dropped, whatever the consumer's speed);
// PLAT_CAMERA_FRAMES=<n> ends each camera's deliveries after n frames. A camera's pictures come from a raw NV12 file
// that loops (PLAT_CAMERA_NV12_<id>: frames of width x height x 3 / 2 bytes; a frame the file no longer holds whole
// is dropped and counted, said once on standard error until one can be read) or from a pattern (FillPattern). Stamps
// are CLOCK_REALTIME plus PLAT_CAMERA_STAMP_OFFSET_S seconds. PLAT_CAMERA_CALL_RECORD names a file that gets one line
// per call, for a test in another process; PLAT_CAMERA_FAIL_INIT=<code> makes CameraInit fail with that code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/camera/camera_access_config.h"
#include "plat/camera/camera_data.h"

namespace plat::camera {

constexpr std::uint32_t kRingSize = 8;

// Results of the calls: 0 or one of these.
enum : std::int32_t {
  CAMERA_OK = 0,
  CAMERA_ERR_NOT_INITIALISED = 0x0C01,      // no CameraInit (or after CameraDeInit)
  CAMERA_ERR_ALREADY_INITIALISED = 0x0C02,
  CAMERA_ERR_BUFFERS = 0x0C03,              // plat::PlatMbufSysInit was not called first
  CAMERA_ERR_EMPTY_TABLE = 0x0C04,
  CAMERA_ERR_FORMAT = 0x0C05,               // a format other than "YUV420_NV12"
  CAMERA_ERR_SIZE = 0x0C06,                 // width or height zero, odd or above 8192
  CAMERA_ERR_DUPLICATE_ID = 0x0C07,
  CAMERA_ERR_SOURCE = 0x0C08,               // a frame file that cannot be read or is not whole frames
  CAMERA_ERR_UNKNOWN_ID = 0x0C09,           // not a camera of the table
  CAMERA_ERR_TIMEOUT = 0x0C0A,              // no frame within the fetch time-out
  CAMERA_ERR_FORCED = 0x0CFF,               // default code of a failure forced by a test
};

// Opens the cameras of the table and starts their deliveries. Needs plat::PlatMbufSysInit first.
std::int32_t CameraInit(const std::vector<CameraAccessConfig>& table);

// What the last failed CameraInit refused, for its caller to say: the camera (0 when the refusal is the library's
// or the table's as a whole), its source and why ("holds 1000 bytes, not whole frames of 3110400 bytes"). All
// empty after a successful CameraInit.
struct InitFailure {
  std::uint32_t camera_id = 0;
  std::string source;
  std::string reason;
};
InitFailure CameraInitFailure();

// Where a camera of the table delivers from: "file <path>" (PLAT_CAMERA_NV12_<id>) or "device <model>".
std::string CameraSource(const CameraAccessConfig& row);

// Waits until cameras have new frames and returns their ids (each once, in the order they delivered); a negative
// timeout waits without limit. Returns an empty list on time-out and once CameraDeInit has been called.
std::vector<std::uint32_t> CameraWaitEvents(std::int32_t timeout_ms);

// Appends the camera's new frames to `frames`, oldest first; waits up to timeout_ms (negative: no limit) when it
// has none yet. 0 on success; on failure `frames` is unchanged. A report of the camera not yet taken by
// CameraWaitEvents goes with the frames: the camera has none new until it delivers again.
std::int32_t CameraGetData(std::uint32_t camera_id, std::vector<CameraData>& frames, std::int32_t timeout_ms);

// Stops the deliveries and wakes every waiting call; frames already fetched keep their buffers. 0, or
// CAMERA_ERR_NOT_INITIALISED.
std::int32_t CameraDeInit();

}  // namespace plat::camera

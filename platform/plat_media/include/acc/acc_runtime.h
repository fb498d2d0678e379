// Accelerator runtime: run mode, initialisation, the device and its contexts.
//
// There is one device (id 0) and the run mode is fixed for the process: the device mode, unless the
// environment variable PLAT_MEDIA_RUN_MODE is "host" (or a test sets it, plat/media_test.h). The run mode only
// tells the caller where it runs; no call behaves differently in host mode.
// Every call returns ACC_SUCCESS or one of the ACC_ERROR_* codes below, is thread-safe, and is recorded
// (plat/media_test.h).
#pragma once

#include <cstdint>

enum accrtRunMode : std::int32_t {
  ACC_DEVICE = 0,  // the program runs on the accelerator's own processor
  ACC_HOST = 1,    // the program runs on a host that drives the accelerator from outside
};

struct AccContext;  // opaque
using accrtContext = AccContext*;

constexpr std::int32_t ACC_SUCCESS = 0;
constexpr std::int32_t ACC_ERROR_NULL_POINTER = 0x0E01;       // an output pointer is null
constexpr std::int32_t ACC_ERROR_NOT_INITIALISED = 0x0E02;    // accInit has not succeeded (or accFinalize has run)
constexpr std::int32_t ACC_ERROR_REPEAT_INITIALISE = 0x0E03;  // accInit after a successful accInit
constexpr std::int32_t ACC_ERROR_INVALID_DEVICE = 0x0E04;     // a device id other than 0
constexpr std::int32_t ACC_ERROR_DEVICE_NOT_SET = 0x0E05;     // the device has not been set (or has been reset)
constexpr std::int32_t ACC_ERROR_UNKNOWN_CONTEXT = 0x0E06;    // not a live context of accrtCreateContext
constexpr std::int32_t ACC_ERROR_CONFIG_FILE = 0x0E07;        // the configuration file given to accInit cannot be
                                                              // read
constexpr std::int32_t ACC_ERROR_FORCED = 0x0EFF;             // default code of a failure forced by a test

// The process's run mode into *mode. Needs no initialisation.
std::int32_t accrtGetRunMode(accrtRunMode* mode);

// Initialises the runtime once per process. config_path: a readable regular file, or nullptr for none.
std::int32_t accInit(const char* config_path);

// Opens device device_id (0) for the process; repeated calls succeed. Needs accInit.
std::int32_t accrtSetDevice(std::int32_t device_id);

// Creates a context on device device_id (set before) into *context.
std::int32_t accrtCreateContext(accrtContext* context, std::int32_t device_id);

// Destroys a context of accrtCreateContext; the handle is refused afterwards.
std::int32_t accrtDestroyContext(accrtContext context);

// Releases the device: its remaining contexts are destroyed and it must be set again before use.
std::int32_t accrtResetDevice(std::int32_t device_id);

// Ends the runtime (the device is reset first when still set); accInit may be called again afterwards.
std::int32_t accFinalize();

// A short name of an ACC_* code ("ACC_ERROR_UNKNOWN_CONTEXT"), or "unknown".
const char* accErrorName(std::int32_t code);

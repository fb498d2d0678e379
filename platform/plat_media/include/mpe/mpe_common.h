// Media processing library: result codes and pixel formats shared by its parts (mpe_sys, mpe_media, mpe_vpc,
// mpe_venc).
//
// Every mpe_* call returns MPE_OK or one of the codes below (mpe_venc_get_fd returns a descriptor, or the
// negative of a code). Except mpe_sys_init and mpe_sys_exit, every call needs the media system to be
// initialised (mpe_sys.h) and fails with MPE_ERR_SYS_NOT_INITIALISED otherwise. Every call is thread-safe,
// changes nothing when it fails, and is recorded (plat/media_test.h).
#pragma once

#include <cstdint>

constexpr std::int32_t MPE_OK = 0;
constexpr std::int32_t MPE_ERR_NULL_POINTER = 0x0D01;         // a required pointer (record, output or address) is
                                                              // null
constexpr std::int32_t MPE_ERR_INVALID_ARGUMENT = 0x0D02;     // a scalar argument out of its range (time-out, count,
                                                              // id, size)
constexpr std::int32_t MPE_ERR_SYS_NOT_INITIALISED = 0x0D03;  // mpe_sys_init has not succeeded, or every init has
                                                              // been exited
constexpr std::int32_t MPE_ERR_NOT_SUPPORTED = 0x0D04;        // a value this library does not implement (module type,
                                                              // profile...)
constexpr std::int32_t MPE_ERR_BAD_FORMAT = 0x0D05;           // a pixel format that the operation does not take
constexpr std::int32_t MPE_ERR_BAD_SIZE = 0x0D06;             // width or height 0, odd where NV12 needs even, above
                                                              // 8192, or different from what the operation needs
constexpr std::int32_t MPE_ERR_BAD_STRIDE = 0x0D07;           // a width or height stride below the picture's width or
                                                              // height
constexpr std::int32_t MPE_ERR_BUFFER_TOO_SMALL = 0x0D08;     // a buffer size below what the strides need
constexpr std::int32_t MPE_ERR_OVERLAP = 0x0D09;              // source and destination buffers overlap
constexpr std::int32_t MPE_ERR_BAD_REGION = 0x0D0A;           // a crop region outside the picture, empty, or at odd
                                                              // offsets
constexpr std::int32_t MPE_ERR_NO_MEMORY = 0x0D0B;            // media memory could not be allocated
constexpr std::int32_t MPE_ERR_UNKNOWN_ADDRESS = 0x0D0C;      // not an address of a live media memory block
constexpr std::int32_t MPE_ERR_UNKNOWN_CHANNEL = 0x0D0D;      // no such channel (never created, or destroyed)
constexpr std::int32_t MPE_ERR_CHANNEL_EXISTS = 0x0D0E;       // the encoder channel number is taken
constexpr std::int32_t MPE_ERR_NO_FREE_CHANNEL = 0x0D0F;      // every channel number is taken
constexpr std::int32_t MPE_ERR_UNKNOWN_TASK = 0x0D10;         // no such task on the channel, or its result was
                                                              // already taken
constexpr std::int32_t MPE_ERR_TASK_TABLE_FULL = 0x0D11;      // the channel holds kMpeVpcMaxPendingTasks results
                                                              // nobody took
constexpr std::int32_t MPE_ERR_NULL_MAP = 0x0D12;             // a remap map address is null
constexpr std::int32_t MPE_ERR_SHORT_MAP = 0x0D13;            // a remap map holds fewer bytes than 4 x width x height
constexpr std::int32_t MPE_ERR_BAD_MAP_VALUE = 0x0D14;        // a remap map holds a value that is not a finite number
constexpr std::int32_t MPE_ERR_BAD_LUT = 0x0D15;              // a LUT record whose sizes disagree, or whose table was
                                                              // not computed
constexpr std::int32_t MPE_ERR_NO_WORKSPACE = 0x0D16;         // the channel has no workspace large enough for the
                                                              // remap
constexpr std::int32_t MPE_ERR_BAD_ATTRIBUTE = 0x0D17;        // a channel attribute or module parameter out of its
                                                              // range
constexpr std::int32_t MPE_ERR_NOT_STARTED = 0x0D18;          // the encoder channel is not receiving pictures
constexpr std::int32_t MPE_ERR_RECEIVE_LIMIT = 0x0D19;        // the encoder channel has received its picture count
constexpr std::int32_t MPE_ERR_STREAM_BUFFER_FULL = 0x0D1A;   // the stream buffer cannot take the frame's stream
                                                              // (frame dropped)
constexpr std::int32_t MPE_ERR_NO_STREAM = 0x0D1B;            // no stream became ready within the time-out
constexpr std::int32_t MPE_ERR_PACK_CAPACITY = 0x0D1C;        // the stream record has room for fewer packs than the
                                                              // stream holds
constexpr std::int32_t MPE_ERR_STREAM_NOT_OBTAINED = 0x0D1D;  // released a stream that mpe_venc_get_stream did not
                                                              // hand out
constexpr std::int32_t MPE_ERR_BUSY = 0x0D1E;                 // the channel still holds streams that were not
                                                              // released
constexpr std::int32_t MPE_ERR_ENCODER = 0x0D1F;              // the H.265 encoder refused its settings or a picture
constexpr std::int32_t MPE_ERR_PROCESS_FAILED = 0x0D20;       // the picture operation itself failed
constexpr std::int32_t MPE_ERR_UNKNOWN_HANDLE = 0x0D21;       // not a live event-wait handle
constexpr std::int32_t MPE_ERR_SYSTEM_CALL = 0x0D22;          // the operating system refused (e.g. an fd epoll cannot
                                                              // watch)
constexpr std::int32_t MPE_ERR_TIMEOUT = 0x0D23;              // the event wait ended without an event
constexpr std::int32_t MPE_ERR_NOT_INITIALISED = 0x0D24;      // mpe_sys_exit without a matching mpe_sys_init
constexpr std::int32_t MPE_ERR_FORCED = 0x0DFF;               // default code of a failure forced by a test

// Pixel formats of picture descriptors and frames.
enum mpe_pixel_format : std::uint32_t {
  MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 1,  // NV12: a Y plane, then one plane of interleaved U, V at half size
  MPE_PIXEL_FORMAT_BGR_888 = 13,            // packed B, G, R, 8 bits each
};

// Largest width and height any operation takes.
constexpr std::uint32_t kMpeMaxSide = 8192;

// A short name of an MPE_* code ("MPE_ERR_UNKNOWN_TASK"), or "unknown".
const char* mpe_error_name(std::int32_t code);

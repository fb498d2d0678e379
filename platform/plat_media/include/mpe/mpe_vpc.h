// Media processing library: the vision preprocessing channels (VPC): look-up-table remap, crop and resize, and
// conversion of NV12 to packed BGR.
//
// A task is submitted on a channel and runs at once, in the submitting thread; its result is kept under a task
// id until mpe_vpc_get_process_result takes it (once). Submissions check every descriptor first and refuse with
// the code of the first fault found; a refused submission leaves no task. Channels work in parallel; the calls
// on one channel are serialised.
//
// Pictures (mpe_vpc_pic_info): widths and heights in pixels, the width stride in bytes per row, the height
// stride in rows; NV12 keeps its UV plane at address + width stride x height stride and needs even widths,
// heights, crop offsets and crop sizes.
#pragma once

#include <cstdint>

#include "mpe/mpe_common.h"

struct mpe_vpc_pic_info {
  void* picture_address;
  std::uint32_t picture_buffer_size;   // bytes
  std::uint32_t picture_width;
  std::uint32_t picture_height;
  std::uint32_t picture_width_stride;  // bytes per row: at least width (NV12), 3 x width (BGR)
  std::uint32_t picture_height_stride;
  std::uint32_t picture_format;        // mpe_pixel_format
};

struct mpe_vpc_crop_region {
  std::uint32_t left_offset;
  std::uint32_t top_offset;
  std::uint32_t crop_width;
  std::uint32_t crop_height;
};

// One crop-and-resize output: the crop region of the source is resized to resize_width x resize_height
// (the destination picture's own size) into the destination picture (NV12).
struct mpe_vpc_crop_resize_region {
  mpe_vpc_pic_info dest_pic_info;
  mpe_vpc_crop_region crop_region;
  std::uint32_t resize_width;
  std::uint32_t resize_height;
};

// Remap maps: for every destination pixel (row-major, dst_width x dst_height), the source column (map_x) and
// row (map_y) it is sampled from, as float32; points outside the source read video black (Y 16, U and V 128).
struct mpe_vpc_remap_param {
  const float* map_x;
  const float* map_y;
  std::uint32_t map_size;  // bytes of each map: at least 4 x dst_width x dst_height
  std::uint32_t src_width;
  std::uint32_t src_height;
  std::uint32_t dst_width;
  std::uint32_t dst_height;
};

// The remap table that mpe_vpc_get_remap_lut computes into a media memory buffer of at least the size that
// mpe_vpc_get_lut_mem_size gives for dst_width x dst_height.
struct mpe_vpc_lut_info {
  std::uint32_t src_width;
  std::uint32_t src_height;
  std::uint32_t dst_width;
  std::uint32_t dst_height;
  void* lut_address;
  std::uint32_t lut_size;  // bytes
};

// The temporary memory a channel needs for remaps of up to dst_width x dst_height from src_width x src_height.
struct mpe_vpc_chn_workspace {
  std::uint32_t workspace_type;  // 0: remap (the only kind)
  std::uint32_t src_width;
  std::uint32_t src_height;
  std::uint32_t dst_width;
  std::uint32_t dst_height;
};

struct mpe_vpc_chn_attr {
  std::uint32_t reserved[3];  // 0
};

// Channels open at once, at most.
constexpr std::uint32_t kMpeVpcMaxChannels = 32;
// Task results a channel keeps until they are taken, at most; submissions beyond are refused
// (MPE_ERR_TASK_TABLE_FULL).
constexpr std::uint32_t kMpeVpcMaxPendingTasks = 64;

// Creates a channel; its number goes to *channel.
std::int32_t mpe_vpc_sys_create_chn(std::uint32_t* channel, const mpe_vpc_chn_attr* attr);
// Destroys a channel with its workspace and untaken results.
std::int32_t mpe_vpc_destroy_chn(std::uint32_t channel);

// Gives the channel `count` (1 to 4) workspaces; the largest remap of them is what the channel can do.
std::int32_t mpe_vpc_set_chn_workspace(std::uint32_t channel, const mpe_vpc_chn_workspace* workspaces,
                                       std::uint32_t count);

// Bytes of the remap table for a dst_width x dst_height destination into *size.
std::int32_t mpe_vpc_get_lut_mem_size(std::uint32_t dst_width, std::uint32_t dst_height, std::uint32_t* size);

// Computes the remap table of param's maps into lut->lut_address (a media memory buffer of lut->lut_size bytes,
// at least mpe_vpc_get_lut_mem_size's). The maps are read only here; the sizes of param and lut must agree.
std::int32_t mpe_vpc_get_remap_lut(const mpe_vpc_remap_param* param, const mpe_vpc_lut_info* lut);

// Remaps the NV12 source (lut's source size) into the NV12 destination (lut's destination size) with the
// computed table, bilinear. The channel needs a workspace covering both sizes.
// timeout_ms: -1 (without limit) or more; tasks run at once, so it bounds nothing here.
std::int32_t mpe_vpc_lut_remap(std::uint32_t channel, const mpe_vpc_pic_info* source,
                               const mpe_vpc_pic_info* destination, const mpe_vpc_lut_info* lut,
                               std::uint32_t* task_id, std::int32_t timeout_ms);

// Crops and resizes the NV12 source into each of region_count (1 to 16) regions; the Y and the UV plane are
// resized apart, bilinear.
std::int32_t mpe_vpc_crop_resize(std::uint32_t channel, const mpe_vpc_pic_info* source,
                                 const mpe_vpc_crop_resize_region* regions, std::uint32_t region_count,
                                 std::uint32_t* task_id, std::int32_t timeout_ms);

// Converts the NV12 source to the packed BGR destination of the same size (BT.601, video range).
std::int32_t mpe_vpc_convert_color(std::uint32_t channel, const mpe_vpc_pic_info* source,
                                   const mpe_vpc_pic_info* destination, std::uint32_t* task_id,
                                   std::int32_t timeout_ms);

// The result of task task_id (MPE_OK, or MPE_ERR_PROCESS_FAILED when the operation failed); the task is
// forgotten, so a second call for it gives MPE_ERR_UNKNOWN_TASK.
std::int32_t mpe_vpc_get_process_result(std::uint32_t channel, std::uint32_t task_id, std::int32_t timeout_ms);

// VPC channels, their tasks and the checks of every descriptor a task takes.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "call_hooks.h"
#include "channel_registry.h"
#include "media_internal.h"
#include "mpe/mpe_vpc.h"
#include "vpc_ops.h"

namespace plat_media {
namespace {

// Bounds the argument recording as well as the check in mpe_vpc_crop_resize, so a count above 16
// is refused without one region being read.
constexpr std::uint32_t kMaxRegions = 16;
constexpr std::uint32_t kMaxWorkspaces = 4;

// One channel's state. SubmitTask holds the mutex while the picture operation runs, so two tasks
// of one channel cannot overlap, and destroying a channel waits for its running task.
struct VpcChannel {
  std::mutex mutex;  // serialises the channel's tasks; guards everything below
  bool destroyed = false;
  // An entry stays until mpe_vpc_get_process_result takes it. Results left uncollected pile up to
  // kMpeVpcMaxPendingTasks, after which the channel refuses new tasks.
  std::map<std::uint32_t, std::int32_t> results;  // task id -> result, until taken
  // Starts at 1 and skips 0 when it wraps, so 0 is not handed out as a task id.
  std::uint32_t next_task = 1;
  // Empty on a new channel, so mpe_vpc_lut_remap fails with MPE_ERR_NO_WORKSPACE until
  // mpe_vpc_set_chn_workspace has been called. The other tasks do not look at it.
  std::vector<mpe_vpc_chn_workspace> workspaces;
};

ChannelRegistry<VpcChannel>& Channels() {
  static auto* channels = new ChannelRegistry<VpcChannel>;  // process lifetime: calls may come until exit
  return *channels;
}

// In a 4:2:0 picture one chroma pair serves a 2x2 block of pixels, so an odd side would leave a
// block incomplete. Zero needs its own test because it also counts as even.
bool EvenSide(std::uint32_t side) { return side > 0 && side <= kMpeMaxSide && side % 2 == 0; }

// The fault of a picture descriptor of the expected format, or MPE_OK.
std::int32_t CheckPicture(const mpe_vpc_pic_info* picture, std::uint32_t format) {
  if (picture == nullptr || picture->picture_address == nullptr) return MPE_ERR_NULL_POINTER;
  if (picture->picture_format != format) return MPE_ERR_BAD_FORMAT;
  const std::uint32_t width = picture->picture_width;
  const std::uint32_t height = picture->picture_height;
  const std::uint64_t width_stride = picture->picture_width_stride;
  const std::uint64_t height_stride = picture->picture_height_stride;
  std::uint64_t needed = 0;
  if (format == MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
    if (!EvenSide(width) || !EvenSide(height)) return MPE_ERR_BAD_SIZE;
    if (width_stride < width || height_stride < height) return MPE_ERR_BAD_STRIDE;
    // Full-size luma rows are followed by half as many chroma rows of the same stride. A width
    // stride of 1920 and a height stride of 1088 need 2088960 * 3 / 2 = 3133440 bytes.
    needed = width_stride * height_stride * 3 / 2;
  } else {
    // The packed format has no shared chroma, so odd sides pass here.
    if (width == 0 || height == 0 || width > kMpeMaxSide || height > kMpeMaxSide) return MPE_ERR_BAD_SIZE;
    // The width stride counts bytes, not pixels: at three bytes a pixel, a width of 101 needs a
    // stride of at least 303.
    if (width_stride < std::uint64_t{width} * 3 || height_stride < height) return MPE_ERR_BAD_STRIDE;
    needed = width_stride * height_stride;
  }
  return picture->picture_buffer_size < needed ? MPE_ERR_BUFFER_TOO_SMALL : MPE_OK;
}

// Compares the whole declared buffers, padding included, as half-open ranges. Buffers that just
// touch do not overlap: with a at 1000 and b at 1100, both 100 bytes long, the second test is 1100
// < 1100 and fails. Both descriptors must have passed CheckPicture first.
bool Overlap(const mpe_vpc_pic_info& a, const mpe_vpc_pic_info& b) {
  const auto a_start = reinterpret_cast<std::uintptr_t>(a.picture_address);
  const auto b_start = reinterpret_cast<std::uintptr_t>(b.picture_address);
  return a_start < b_start + b.picture_buffer_size && b_start < a_start + a.picture_buffer_size;
}

// Compares the visible size only; the strides of the two pictures may differ.
bool SameSize(const mpe_vpc_pic_info& picture, std::uint32_t width, std::uint32_t height) {
  return picture.picture_width == width && picture.picture_height == height;
}

// Expects a source that has already passed CheckPicture, since it reads the source's address and
// size without testing them. It returns the first fault found.
std::int32_t CheckRegion(const mpe_vpc_pic_info& source, const mpe_vpc_crop_resize_region& region) {
  // The bare truth test here, and those like it below, rely on MPE_OK being zero.
  if (const std::int32_t fault = CheckPicture(&region.dest_pic_info, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420)) {
    return fault;
  }
  if (Overlap(source, region.dest_pic_info)) return MPE_ERR_OVERLAP;
  const mpe_vpc_crop_region& crop = region.crop_region;
  // The sum is made in 64 bits so that it cannot wrap. In 32 bits an offset of 4294967294 plus a
  // width of 4 would give 2 and pass the bounds test below.
  const std::uint64_t right = std::uint64_t{crop.left_offset} + crop.crop_width;
  const std::uint64_t bottom = std::uint64_t{crop.top_offset} + crop.crop_height;
  // Even offsets keep the crop aligned to whole chroma blocks. The far edge may equal the
  // picture's side: in a source 640 wide, an offset of 600 allows a crop width of 40 (right =
  // 640), but 42 gives 642 and is refused.
  if (!EvenSide(crop.crop_width) || !EvenSide(crop.crop_height) || crop.left_offset % 2 != 0 ||
      crop.top_offset % 2 != 0 || right > source.picture_width || bottom > source.picture_height) {
    return MPE_ERR_BAD_REGION;
  }
  // The resize fields must repeat the destination's size. CheckPicture has already limited that
  // size, so the resize fields are held to the same limits.
  if (!SameSize(region.dest_pic_info, region.resize_width, region.resize_height)) return MPE_ERR_BAD_SIZE;
  return MPE_OK;
}

// The fault of a LUT record (sizes, buffer), or MPE_OK.
std::int32_t CheckLut(const mpe_vpc_lut_info* lut) {
  // This covers the record alone, not whether the table holds computed data. mpe_vpc_get_remap_lut
  // needs it before the table is filled; mpe_vpc_lut_remap asks LutComputedFor as well.
  if (lut == nullptr || lut->lut_address == nullptr) return MPE_ERR_NULL_POINTER;
  if (!EvenSide(lut->src_width) || !EvenSide(lut->src_height) || !EvenSide(lut->dst_width) ||
      !EvenSide(lut->dst_height)) {
    return MPE_ERR_BAD_SIZE;
  }
  if (lut->lut_size < vpc_ops::LutBytes(lut->dst_width, lut->dst_height)) return MPE_ERR_BUFFER_TOO_SMALL;
  // The range tested is the whole declared lut_size, which may be more than the table needs, so an
  // overstated size can fail even when the table itself would fit.
  if (!InsideMediaBlock(lut->lut_address, lut->lut_size)) return MPE_ERR_UNKNOWN_ADDRESS;
  return MPE_OK;
}

LutShape ShapeOf(const mpe_vpc_lut_info& lut) {
  return {lut.src_width, lut.src_height, lut.dst_width, lut.dst_height};
}

// Runs `operation` as a task of the channel: checks that the channel exists and has room for a result, then
// keeps the operation's result under a new task id. `check` runs first, under the channel's lock.
template <typename Check, typename Operation>
std::int32_t SubmitTask(std::uint32_t number, std::uint32_t* task_id, std::int32_t timeout_ms, Args& args,
                        Check check, Operation operation) {
  if (task_id == nullptr) return MPE_ERR_NULL_POINTER;
  // The operation runs to its end inside this call, so the timeout is checked for range and then
  // not used; -1 is the lowest value taken.
  if (timeout_ms < -1) return MPE_ERR_INVALID_ARGUMENT;
  return Channels().WithChannel(number, [&](VpcChannel& channel, std::unique_lock<std::mutex>&) {
    // A bad descriptor is reported even when the result table is full, and neither refusal uses up
    // a task id.
    if (const std::int32_t fault = check(channel); fault != MPE_OK) return fault;
    // Tested before the operation runs, so no output is written for a task whose result could not
    // be kept.
    if (channel.results.size() >= kMpeVpcMaxPendingTasks) return MPE_ERR_TASK_TABLE_FULL;
    std::int32_t result = MPE_OK;
    try {
      operation();
    } catch (const cv::Exception& error) {
      args.AddText("error", "\"" + std::string(error.err) + "\"");
      result = MPE_ERR_PROCESS_FAILED;
    }
    const std::uint32_t id = channel.next_task++;
    // The unsigned counter wraps from 4294967295 to 0, and is then moved on to 1.
    if (channel.next_task == 0) channel.next_task = 1;
    channel.results[id] = result;
    *task_id = id;
    args.Add("task", id);
    return MPE_OK;
  });
}

// Called before any check has run, so it must accept a null descriptor and values that will be
// refused. It records the picture's address without reading the pixels.
void AddPicture(Args& args, const std::string& name, const mpe_vpc_pic_info* picture) {
  if (picture == nullptr) {
    args.AddText(name, "null");
    return;
  }
  args.Add(name + ".address", picture->picture_address)
      .Add(name + ".size", picture->picture_buffer_size)
      .Add(name + ".width", picture->picture_width)
      .Add(name + ".height", picture->picture_height)
      .Add(name + ".width_stride", picture->picture_width_stride)
      .Add(name + ".height_stride", picture->picture_height_stride)
      .Add(name + ".format", picture->picture_format);
}

void AddLut(Args& args, const mpe_vpc_lut_info* lut) {
  if (lut == nullptr) {
    args.AddText("lut", "null");
    return;
  }
  args.Add("lut.src_width", lut->src_width)
      .Add("lut.src_height", lut->src_height)
      .Add("lut.dst_width", lut->dst_width)
      .Add("lut.dst_height", lut->dst_height)
      .Add("lut.address", lut->lut_address)
      .Add("lut.size", lut->lut_size);
}

}  // namespace

std::size_t VpcChannelCount() { return Channels().Count(); }

void ResetVpc() {
  for (const auto& channel : Channels().TakeAll()) {
    // Taking the lock waits for a task still running in the channel before it is marked destroyed.
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->destroyed = true;
  }
}

}  // namespace plat_media

using plat_media::Args;
using plat_media::RunCall;

std::int32_t mpe_vpc_sys_create_chn(std::uint32_t* channel, const mpe_vpc_chn_attr* attr) {
  Args in;
  // The arguments are recorded before they are checked, so a null attr has to be skipped here; the
  // call itself refuses it below.
  if (attr != nullptr) {
    in.Add("attr.reserved0", attr->reserved[0]).Add("attr.reserved1", attr->reserved[1])
        .Add("attr.reserved2", attr->reserved[2]);
  }
  return RunCall("mpe_vpc_sys_create_chn", in, [&](Args& args) {
    if (channel == nullptr || attr == nullptr) return MPE_ERR_NULL_POINTER;
    // Reserved words are refused when set, not ignored, so callers must zero the structure.
    if (attr->reserved[0] != 0 || attr->reserved[1] != 0 || attr->reserved[2] != 0) return MPE_ERR_BAD_ATTRIBUTE;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    plat_media::vpc_ops::UseCallingThreadOnly();
    // A local receives the number, so the caller's variable stays untouched when no channel is
    // free.
    std::uint32_t number = 0;
    if (!plat_media::Channels().InsertAtFreeNumber(kMpeVpcMaxChannels, std::make_shared<plat_media::VpcChannel>(),
                                                   &number)) {
      return MPE_ERR_NO_FREE_CHANNEL;
    }
    *channel = number;
    args.Add("chn", number);
    return MPE_OK;
  });
}

std::int32_t mpe_vpc_destroy_chn(std::uint32_t channel) {
  Args in;
  in.Add("chn", channel);
  return RunCall("mpe_vpc_destroy_chn", in, [&](Args&) {
    // Under the channel's lock: a task in progress ends first.
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VpcChannel& found, std::unique_lock<std::mutex>&) {
      found.destroyed = true;
      // The entry is dropped while the channel's mutex is still held, so WithChannel must keep the
      // channel alive until it has unlocked. Results not yet taken are lost with the channel.
      plat_media::Channels().Remove(channel, &found);
      return MPE_OK;
    });
  });
}

std::int32_t mpe_vpc_set_chn_workspace(std::uint32_t channel, const mpe_vpc_chn_workspace* workspaces,
                                       std::uint32_t count) {
  Args in;
  in.Add("chn", channel).Add("count", count);
  // Only a count the call takes is read: a larger one may be larger than the caller's array.
  for (std::uint32_t i = 0; workspaces != nullptr && count <= plat_media::kMaxWorkspaces && i < count; ++i) {
    const std::string name = "ws" + std::to_string(i);
    in.Add(name + ".type", workspaces[i].workspace_type)
        .Add(name + ".src_width", workspaces[i].src_width)
        .Add(name + ".src_height", workspaces[i].src_height)
        .Add(name + ".dst_width", workspaces[i].dst_width)
        .Add(name + ".dst_height", workspaces[i].dst_height);
  }
  return RunCall("mpe_vpc_set_chn_workspace", in, [&](Args&) {
    if (workspaces == nullptr) return MPE_ERR_NULL_POINTER;
    if (count < 1 || count > plat_media::kMaxWorkspaces) return MPE_ERR_INVALID_ARGUMENT;
    // The whole list is checked before the channel is touched, so one bad entry leaves the earlier
    // workspaces in force.
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& ws = workspaces[i];
      if (ws.workspace_type != 0) return MPE_ERR_NOT_SUPPORTED;
      if (!plat_media::EvenSide(ws.src_width) || !plat_media::EvenSide(ws.src_height) ||
          !plat_media::EvenSide(ws.dst_width) || !plat_media::EvenSide(ws.dst_height)) {
        return MPE_ERR_BAD_SIZE;
      }
    }
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VpcChannel& found, std::unique_lock<std::mutex>&) {
      // Replaces the list rather than adding to it, and copies the entries, so the caller's array
      // may go afterwards. As count is at least 1, this call cannot empty the list.
      found.workspaces.assign(workspaces, workspaces + count);
      return MPE_OK;
    });
  });
}

// Uses the same LutBytes formula as CheckLut, so a buffer of the size given here meets that
// function's size test for the same destination.
std::int32_t mpe_vpc_get_lut_mem_size(std::uint32_t dst_width, std::uint32_t dst_height, std::uint32_t* size) {
  Args in;
  in.Add("width", dst_width).Add("height", dst_height);
  return RunCall("mpe_vpc_get_lut_mem_size", in, [&](Args& args) {
    if (size == nullptr) return MPE_ERR_NULL_POINTER;
    if (!plat_media::EvenSide(dst_width) || !plat_media::EvenSide(dst_height)) return MPE_ERR_BAD_SIZE;
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    *size = static_cast<std::uint32_t>(plat_media::vpc_ops::LutBytes(dst_width, dst_height));
    args.Add("size", *size);
    return MPE_OK;
  });
}

std::int32_t mpe_vpc_get_remap_lut(const mpe_vpc_remap_param* param, const mpe_vpc_lut_info* lut) {
  Args in;
  if (param != nullptr) {
    in.Add("map_x", param->map_x)
        .Add("map_y", param->map_y)
        .Add("map_size", param->map_size)
        .Add("src_width", param->src_width)
        .Add("src_height", param->src_height)
        .Add("dst_width", param->dst_width)
        .Add("dst_height", param->dst_height);
  } else {
    in.AddText("param", "null");
  }
  plat_media::AddLut(in, lut);
  return RunCall("mpe_vpc_get_remap_lut", in, [&](Args& args) {
    if (param == nullptr) return MPE_ERR_NULL_POINTER;
    if (param->map_x == nullptr || param->map_y == nullptr) return MPE_ERR_NULL_MAP;
    if (const std::int32_t fault = plat_media::CheckLut(lut); fault != MPE_OK) return fault;
    const plat_media::LutShape shape{param->src_width, param->src_height, param->dst_width, param->dst_height};
    // The record must name the same four sides as the maps, because the table is registered under
    // this shape and later looked up by it.
    if (!(shape == plat_media::ShapeOf(*lut))) return MPE_ERR_BAD_LUT;
    const std::uint64_t points = std::uint64_t{param->dst_width} * param->dst_height;
    // map_size is in bytes and applies to each map separately, at 4 bytes a value: a 1920x1080
    // destination has 2073600 points, so each map needs 8294400 bytes.
    if (param->map_size < points * 4) return MPE_ERR_SHORT_MAP;
    // Runs after the size test, which guarantees that both maps hold this many values. It refuses
    // NaN and infinity; finite coordinates outside the source pass.
    for (std::uint64_t i = 0; i < points; ++i) {
      if (!std::isfinite(param->map_x[i]) || !std::isfinite(param->map_y[i])) return MPE_ERR_BAD_MAP_VALUE;
    }
    if (const std::int32_t up = plat_media::CheckSystem(); up != MPE_OK) return up;
    // Must come before the table is overwritten. If ComputeLut throws, the address stays
    // unregistered, and mpe_vpc_lut_remap refuses the half-written table instead of using it.
    plat_media::ForgetLut(lut->lut_address);
    // No task exists here, so the failure is returned by this call itself.
    try {
      plat_media::vpc_ops::ComputeLut(*param, *lut);
    } catch (const cv::Exception& error) {
      args.AddText("error", "\"" + std::string(error.err) + "\"");
      return MPE_ERR_PROCESS_FAILED;
    }
    plat_media::RegisterLut(lut->lut_address, shape);
    return MPE_OK;
  });
}

std::int32_t mpe_vpc_lut_remap(std::uint32_t channel, const mpe_vpc_pic_info* source,
                               const mpe_vpc_pic_info* destination, const mpe_vpc_lut_info* lut,
                               std::uint32_t* task_id, std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("timeout", timeout_ms);
  plat_media::AddPicture(in, "src", source);
  plat_media::AddPicture(in, "dst", destination);
  plat_media::AddLut(in, lut);
  return RunCall("mpe_vpc_lut_remap", in, [&](Args& args) {
    const auto check = [&](const plat_media::VpcChannel& found) -> std::int32_t {
      if (const auto fault = plat_media::CheckPicture(source, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420)) return fault;
      if (const auto fault = plat_media::CheckPicture(destination, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420)) {
        return fault;
      }
      // Both pointers are dereferenced here, which is why the two CheckPicture calls come first.
      if (plat_media::Overlap(*source, *destination)) return MPE_ERR_OVERLAP;
      if (const auto fault = plat_media::CheckLut(lut)) return fault;
      if (!plat_media::SameSize(*source, lut->src_width, lut->src_height) ||
          !plat_media::SameSize(*destination, lut->dst_width, lut->dst_height)) {
        return MPE_ERR_BAD_SIZE;
      }
      // The table must have been computed for this very shape. One made for 640x480 to 320x240 is
      // refused if the record now says 320x240 to 640x480.
      if (!plat_media::LutComputedFor(lut->lut_address, plat_media::ShapeOf(*lut))) return MPE_ERR_BAD_LUT;
      // A single workspace must cover all four sides; two cannot be combined. For a table from
      // 1920x1080 to 640x480, the pair 1920x1080 to 320x240 and 640x480 to 640x480 fails, as each
      // is too small on one end.
      for (const auto& ws : found.workspaces) {
        if (ws.src_width >= lut->src_width && ws.src_height >= lut->src_height && ws.dst_width >= lut->dst_width &&
            ws.dst_height >= lut->dst_height) {
          return MPE_OK;
        }
      }
      return MPE_ERR_NO_WORKSPACE;
    };
    return plat_media::SubmitTask(channel, task_id, timeout_ms, args, check,
                                  [&] { plat_media::vpc_ops::Remap(*source, *destination, *lut); });
  });
}

std::int32_t mpe_vpc_crop_resize(std::uint32_t channel, const mpe_vpc_pic_info* source,
                                 const mpe_vpc_crop_resize_region* regions, std::uint32_t region_count,
                                 std::uint32_t* task_id, std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("count", region_count).Add("timeout", timeout_ms);
  plat_media::AddPicture(in, "src", source);
  for (std::uint32_t i = 0; regions != nullptr && region_count <= plat_media::kMaxRegions && i < region_count; ++i) {
    const std::string name = "region" + std::to_string(i);
    plat_media::AddPicture(in, name + ".dst", &regions[i].dest_pic_info);
    in.Add(name + ".left", regions[i].crop_region.left_offset)
        .Add(name + ".top", regions[i].crop_region.top_offset)
        .Add(name + ".crop_width", regions[i].crop_region.crop_width)
        .Add(name + ".crop_height", regions[i].crop_region.crop_height)
        .Add(name + ".resize_width", regions[i].resize_width)
        .Add(name + ".resize_height", regions[i].resize_height);
  }
  return RunCall("mpe_vpc_crop_resize", in, [&](Args& args) {
    const auto check = [&](const plat_media::VpcChannel&) -> std::int32_t {
      if (const auto fault = plat_media::CheckPicture(source, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420)) return fault;
      if (regions == nullptr) return MPE_ERR_NULL_POINTER;
      if (region_count < 1 || region_count > plat_media::kMaxRegions) return MPE_ERR_INVALID_ARGUMENT;
      // Every region is checked before the first is processed, so a fault in the last one leaves
      // all destinations unwritten.
      for (std::uint32_t i = 0; i < region_count; ++i) {
        if (const auto fault = plat_media::CheckRegion(*source, regions[i])) return fault;
      }
      return MPE_OK;
    };
    return plat_media::SubmitTask(channel, task_id, timeout_ms, args, check, [&] {
      // All regions share one task and one result. If one throws, the later ones are skipped while
      // the earlier ones stay written, and the result does not tell which failed.
      for (std::uint32_t i = 0; i < region_count; ++i) plat_media::vpc_ops::CropResize(*source, regions[i]);
    });
  });
}

std::int32_t mpe_vpc_convert_color(std::uint32_t channel, const mpe_vpc_pic_info* source,
                                   const mpe_vpc_pic_info* destination, std::uint32_t* task_id,
                                   std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("timeout", timeout_ms);
  plat_media::AddPicture(in, "src", source);
  plat_media::AddPicture(in, "dst", destination);
  return RunCall("mpe_vpc_convert_color", in, [&](Args& args) {
    const auto check = [&](const plat_media::VpcChannel&) -> std::int32_t {
      if (const auto fault = plat_media::CheckPicture(source, MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420)) return fault;
      if (const auto fault = plat_media::CheckPicture(destination, MPE_PIXEL_FORMAT_BGR_888)) return fault;
      // As the source's sides are even, this also rules out the odd sides that CheckPicture would
      // accept for the destination.
      if (!plat_media::SameSize(*destination, source->picture_width, source->picture_height)) {
        return MPE_ERR_BAD_SIZE;
      }
      return plat_media::Overlap(*source, *destination) ? MPE_ERR_OVERLAP : MPE_OK;
    };
    return plat_media::SubmitTask(channel, task_id, timeout_ms, args, check,
                                  [&] { plat_media::vpc_ops::ConvertToBgr(*source, *destination); });
  });
}

// The task had already ended when its id was handed out, so there is nothing to wait for and the
// timeout is only checked for range.
std::int32_t mpe_vpc_get_process_result(std::uint32_t channel, std::uint32_t task_id, std::int32_t timeout_ms) {
  Args in;
  in.Add("chn", channel).Add("task", task_id).Add("timeout", timeout_ms);
  return RunCall("mpe_vpc_get_process_result", in, [&](Args&) {
    if (timeout_ms < -1) return MPE_ERR_INVALID_ARGUMENT;
    return plat_media::Channels().WithChannel(channel, [&](plat_media::VpcChannel& found, std::unique_lock<std::mutex>&) {
      const auto it = found.results.find(task_id);
      // A result can be taken once: asking again for the same id ends here, just as for an id that
      // was not issued.
      if (it == found.results.end()) return MPE_ERR_UNKNOWN_TASK;
      const std::int32_t result = it->second;
      // Frees a place for a new task. The value is copied out first because erasing invalidates
      // the iterator.
      found.results.erase(it);
      // The task's own result shares the return value with this call's errors, so
      // MPE_ERR_PROCESS_FAILED here means that the operation failed, not the lookup.
      return result;
    });
  });
}

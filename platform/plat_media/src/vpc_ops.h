// The picture operations of the VPC on OpenCV. Descriptors are checked by the caller; these only compute.
// Each throws cv::Exception when OpenCV fails.
#pragma once

#include <cstdint>

#include "mpe/mpe_vpc.h"

namespace plat_media::vpc_ops {

// Bytes of a remap table for a dst_width x dst_height destination (even sizes).
std::uint64_t LutBytes(std::uint32_t dst_width, std::uint32_t dst_height);

// Writes the table of the float maps into lut.lut_address: for the Y plane and for the half-size UV plane the
// fixed-point maps of cv::convertMaps.
void ComputeLut(const mpe_vpc_remap_param& param, const mpe_vpc_lut_info& lut);

// Remaps NV12 source into NV12 destination with a table of ComputeLut.
void Remap(const mpe_vpc_pic_info& source, const mpe_vpc_pic_info& destination, const mpe_vpc_lut_info& lut);

// Crops the region's rectangle of the NV12 source and resizes the Y and the UV plane into the region's NV12
// destination: bilinear, or an area filter where either side shrinks below half.
void CropResize(const mpe_vpc_pic_info& source, const mpe_vpc_crop_resize_region& region);

// NV12 source to packed BGR destination of the same size.
void ConvertToBgr(const mpe_vpc_pic_info& source, const mpe_vpc_pic_info& destination);

// Every picture operation runs on the calling thread only (OpenCV's own thread pool is switched off once).
void UseCallingThreadOnly();

}  // namespace plat_media::vpc_ops

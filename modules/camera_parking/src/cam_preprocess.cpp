/*
 * Takes one camera's NV12 picture through the accelerator: undistortion by a look-up table when
 * both remap files are configured, then crop and resize, then conversion to BGR. init joins the
 * accelerator runtime shared by the process, reads the camera's settings, fills the picture
 * descriptors and creates the VPC and encoder channels. allocateMemory comes next, as it sizes its
 * blocks from those descriptors; only then can runPreprocessPipeline run, each step reading the
 * picture the step before it wrote. Descriptors merely point at memory, while the OwnedBlock
 * members own it and the destructor frees it through them. The runtime counts its users under a
 * mutex, and the last object destroyed shuts it down.
 */
#include "camera_parking/cam_preprocess.h"

#include <memory>
#include <mutex>
#include <utility>

#include "ara/log/logging.h"
#include "camera_parking/remap_file.h"
#include "mpe/mpe_media.h"

namespace camera_parking {
namespace {

// The accelerator runtime, shared by every object of the process: set up under `once` by the first object (the
// others wait in std::call_once until it is done), released by the last one, which leaves a fresh `once` behind.
struct AcceleratorRuntime {
  std::mutex mutex;  // guards everything below
  // Held by pointer because a std::once_flag can be neither reset nor copied: setting the runtime
  // up again takes a new flag, and a thread that copied the pointer keeps the old one alive.
  std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
  bool initialised = false;
  int users = 0;  // objects that counted themselves in init and are not destroyed yet
  // Stays at ACC_DEVICE when the run mode cannot be read.
  accrtRunMode run_mode = ACC_DEVICE;
  accrtContext context = nullptr;
};

AcceleratorRuntime& Runtime() {
  // A function-local static is constructed on first use, by one thread only, so objects on several
  // camera threads can reach it without further setup.
  static AcceleratorRuntime runtime;
  return runtime;
}

mpe_vpc_pic_info Nv12Picture(std::uint32_t width, std::uint32_t height) {
  mpe_vpc_pic_info picture{};
  picture.picture_width = width;
  picture.picture_height = height;
  picture.picture_width_stride = width;
  picture.picture_height_stride = height;
  picture.picture_format = MPE_PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  // NV12 takes 12 bits per pixel, a full luma plane and a chroma plane half its size: 1920 x 1080
  // gives 3110400 bytes. The address is left null for the caller to fill.
  picture.picture_buffer_size = width * height * 3 / 2;
  return picture;
}

mpe_vpc_pic_info BgrPicture(std::uint32_t width, std::uint32_t height) {
  mpe_vpc_pic_info picture{};
  picture.picture_width = width;
  picture.picture_height = height;
  // The stride is in bytes, three to a pixel: a 1920-pixel row takes 5760, and 1080 such rows
  // 6220800.
  picture.picture_width_stride = width * 3;
  picture.picture_height_stride = height;
  picture.picture_format = MPE_PIXEL_FORMAT_BGR_888;
  picture.picture_buffer_size = width * 3 * height;
  return picture;
}

}  // namespace

CamPreprocess::CamPreprocess(std::uint8_t camera_index)
    : camera_index_(camera_index),
      logger_(ara::log::CreateLogger("PRE", "Torvane Camera PreProcess Module", ara::log::LogLevel::kInfo)) {}

accrtRunMode CamPreprocess::runMode() noexcept {
  AcceleratorRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  return runtime.run_mode;
}

// Sets the camera up in the order the steps need: runtime, settings, media system with the VPC
// channel, encoder. The value returned is that of the media system and VPC channel; what goes
// wrong in the encoder's setup is in the log. A missing or malformed required setting throws out
// of setupPipelines.
int CamPreprocess::init(const boost::property_tree::ptree& tree, std::uint8_t first_camera_id) {
  std::shared_ptr<std::once_flag> once;
  {
    AcceleratorRuntime& runtime = Runtime();
    std::lock_guard<std::mutex> lock(runtime.mutex);
    // Counted once per object, however often init is called, because the destructor takes it off
    // once. Counting before the setup keeps another object's destructor from seeing zero users and
    // releasing the runtime in between.
    if (!runtime_user_) {
      runtime_user_ = true;
      ++runtime.users;
    }
    // Only the pointer is fetched under the lock. initACC takes the same non-recursive mutex, so
    // running call_once inside this block would deadlock.
    once = runtime.once;
  }
  bool first = false;
  int result = 0;
  std::call_once(*once, [&] {
    // Runs in one caller only; the others return from call_once with `first` still false and
    // `result` still 0.
    first = true;
    result = initACC();
  });
  if (!first) logger_.LogWarn() << "cam_preprocess class has been inited once";
  run_mode_ = runMode();  // fixed while this object counts as a user of the runtime
  setupPipelines(tree, first_camera_id);
  const int media = initMPI();
  createEncoderChannel(keys_.inputImageWidth, keys_.inputImageHeight, kStreamBufferMiB);
  if (result != 0) {
    logger_.LogError() << "initialize pipeline failed with result = 0x" << result;
  } else {
    logger_.LogInfo() << "initialize pipeline done";
  }
  return media;
}

int CamPreprocess::initACC() {
  AcceleratorRuntime& runtime = Runtime();
  std::lock_guard<std::mutex> lock(runtime.mutex);
  // Set before the steps and kept whatever they return, so that the last destructor goes through
  // the release calls even after a partly failed setup.
  runtime.initialised = true;
  accrtRunMode mode = ACC_DEVICE;
  std::int32_t result = accrtGetRunMode(&mode);
  if (result == ACC_SUCCESS) {
    runtime.run_mode = mode;
    logger_.LogInfo() << "ACC get run mode successfully";
  } else {
    logger_.LogError() << "ACC didn't get run mode successfully, ret = 0x" << result;
  }
  result = accInit(nullptr);
  if (result == ACC_SUCCESS) {
    logger_.LogInfo() << "ACC Initialized successfully";
  } else {
    logger_.LogError() << "ACC didn't initialized successfully, ret = 0x" << result;
  }
  result = accrtSetDevice(kDevice);
  if (result == ACC_SUCCESS) {
    logger_.LogInfo() << "ACC set device successfully";
  } else {
    logger_.LogError() << "ACC didn't set device successfully, ret = 0x" << result;
  }
  result = accrtCreateContext(&runtime.context, kDevice);
  if (result == ACC_SUCCESS) {
    logger_.LogInfo() << "ACC context successfully";
  } else {
    // Drops whatever the failed call may have left in the pointer.
    runtime.context = nullptr;
    logger_.LogError() << "ACC didn't context successfully, ret = 0x" << result;
  }
  return 0;
}

void CamPreprocess::setupPipelines(const boost::property_tree::ptree& tree, std::uint8_t first_camera_id) {
  // Slot 2 with first camera id 1 reads the section "cam_3"; the dot separates section and key in
  // a property tree path. The sum is an int, so to_string writes a number although both operands
  // are 8 bits wide.
  const std::string section = "cam_" + std::to_string(camera_index_ + first_camera_id) + ".";
  // get without a default throws when the key is missing or is not a number, so these seven
  // settings are mandatory, unlike the two remap paths below.
  keys_.inputImageWidth = tree.get<std::uint32_t>(section + "inputImageWidth");
  keys_.inputImageHeight = tree.get<std::uint32_t>(section + "inputImageHeight");
  keys_.outputImageWidth = tree.get<std::uint32_t>(section + "outputImageWidth");
  keys_.outputImageHeight = tree.get<std::uint32_t>(section + "outputImageHeight");
  keys_.cropTopOffset = tree.get<std::uint32_t>(section + "cropTopOffset");
  keys_.cropLeftOffset = tree.get<std::uint32_t>(section + "cropLeftOffset");
  keys_.encoderGopNumber = tree.get<std::uint32_t>(section + "encoderGopNumber");
  const auto x = tree.get_optional<std::string>(section + "remapFilePathX");
  if (!x) {
    logger_.LogWarn() << "The INI file does not contain the key 'remapFilePathX', so undistortion part is disabled.";
    // A missing path is a valid configuration: the camera then works on the picture as it comes.
    // One path alone is not enough, since the remap needs both coordinates.
    undistortion_enabled_ = false;
    return;
  }
  remap_file_x_ = *x;
  const auto y = tree.get_optional<std::string>(section + "remapFilePathY");
  if (!y) {
    logger_.LogWarn() << "The INI file does not contain the key 'remapFilePathY', so undistortion part is disabled.";
    undistortion_enabled_ = false;
    return;
  }
  remap_file_y_ = *y;
  undistortion_enabled_ = true;
}

// Builds the descriptors of the two output pictures, the resized NV12 and the BGR one, from the
// current settings. It allocates nothing, so it can run again whenever the output size changes.
void CamPreprocess::fillOutputDescriptors() {
  const auto keep = [](mpe_vpc_pic_info& picture, const OwnedBlock& block) {
    // A block already owned is kept only when the new picture fits. Going from 640 x 480 to 1280 x
    // 720, the NV12 size grows from 460800 to 1382400 bytes, and the address becomes null until
    // allocateMemory provides a larger block.
    picture.picture_address = block.size >= picture.picture_buffer_size ? block.address : nullptr;
  };
  crop_resize_region_ = mpe_vpc_crop_resize_region{};
  crop_resize_region_.dest_pic_info = Nv12Picture(keys_.outputImageWidth, keys_.outputImageHeight);
  keep(crop_resize_region_.dest_pic_info, crop_resize_memory_);
  crop_resize_region_.crop_region.left_offset = keys_.cropLeftOffset;
  crop_resize_region_.crop_region.top_offset = keys_.cropTopOffset;
  // The offset is cut from both sides: width 1920 with offset 100 leaves 1720. The arithmetic is
  // unsigned, so twice the offset has to stay below the picture's size.
  crop_resize_region_.crop_region.crop_width = keys_.inputImageWidth - 2 * keys_.cropLeftOffset;
  crop_resize_region_.crop_region.crop_height = keys_.inputImageHeight - 2 * keys_.cropTopOffset;
  crop_resize_region_.resize_width = keys_.outputImageWidth;
  crop_resize_region_.resize_height = keys_.outputImageHeight;
  bgr_picture_ = BgrPicture(keys_.outputImageWidth, keys_.outputImageHeight);
  keep(bgr_picture_, bgr_memory_);
}

// After a change to a larger size allocateMemory has to run before the next frame; a smaller one
// goes on in the blocks already there. The encoder is not affected, as it works at the input size.
void CamPreprocess::setOutputSize(std::uint32_t width, std::uint32_t height) {
  keys_.outputImageWidth = width;
  keys_.outputImageHeight = height;
  fillOutputDescriptors();
}

int CamPreprocess::initMPI() {
  const std::int32_t initialised = mpe_sys_init();
  if (initialised != MPE_OK) {
    logger_.LogFatal() << "mpi sys init failed with result: " << initialised;
    return initialised;
  }
  // Lets the destructor call mpe_sys_exit only for an mpe_sys_init that succeeded.
  media_system_ = true;
  vpc_attributes_ = mpe_vpc_chn_attr{};
  input_picture_ = Nv12Picture(keys_.inputImageWidth, keys_.inputImageHeight);
  // Null before the first allocateMemory; when init runs again, the block already owned stays in
  // use.
  input_picture_.picture_address = input_memory_.address;
  fillOutputDescriptors();
  if (undistortion_enabled_) setDefaultRemapParam();
  const int result = createVPCChannel();
  if (result != 0) {
    logger_.LogFatal() << "VPC channels created failed with result: " << result;
  } else {
    logger_.LogInfo() << "VPC channels created successfully";
  }
  return result;
}

// Reads the two coordinate maps and describes the remap, at the input size on both sides because
// cropping and resizing come after it. The table itself is computed in allocateByUndistortion,
// once it has memory.
void CamPreprocess::setDefaultRemapParam() {
  remap_parameters_ = mpe_vpc_remap_param{};
  lut_ = mpe_vpc_lut_info{};
  workspace_ = mpe_vpc_chn_workspace{};
  // Widened before multiplying, so that the product is formed in 64 bits.
  const std::uint64_t elements = std::uint64_t{keys_.inputImageWidth} * keys_.inputImageHeight;
  // The file, its key and why it was refused, after the line's own text.
  const auto read = [&](const std::string& path, const char* key) {
    std::string why;
    std::optional<std::vector<float>> values = ReadRemapFile(path, elements, &why);
    if (!values) {
      logger_.LogError() << "Error: Failed to open file for reading. " << key << " \"" << path << "\": " << why;
    }
    return values;
  };
  std::optional<std::vector<float>> x = read(remap_file_x_, "remapFilePathX");
  if (!x) return;
  std::optional<std::vector<float>> y = read(remap_file_y_, "remapFilePathY");
  if (!y) return;
  // Moved in only after both files were accepted, so that the members never hold a new x map
  // beside an old y map.
  map_x_ = std::move(*x);
  map_y_ = std::move(*y);
  // Raw pointers into the two vectors, which therefore must not be resized or replaced before
  // mpe_vpc_get_remap_lut has read them.
  remap_parameters_.map_x = map_x_.data();
  remap_parameters_.map_y = map_y_.data();
  // In bytes, four to a float: 2073600 elements for 1920 x 1080 make 8294400.
  remap_parameters_.map_size = static_cast<std::uint32_t>(elements * 4);
  remap_parameters_.src_width = keys_.inputImageWidth;
  remap_parameters_.src_height = keys_.inputImageHeight;
  remap_parameters_.dst_width = keys_.inputImageWidth;
  remap_parameters_.dst_height = keys_.inputImageHeight;
  lut_.src_width = keys_.inputImageWidth;
  lut_.src_height = keys_.inputImageHeight;
  lut_.dst_width = keys_.inputImageWidth;
  lut_.dst_height = keys_.inputImageHeight;
  lut_.lut_address = lut_memory_.address;
  // The driver decides how large the table is; allocateByUndistortion allocates lut_size bytes for
  // it.
  const std::int32_t sized = mpe_vpc_get_lut_mem_size(keys_.inputImageWidth, keys_.inputImageHeight, &lut_.lut_size);
  if (sized != MPE_OK) {
    logger_.LogError() << "mpe_vpc_get_lut_mem_size failed with value: " << sized;
  }
  undistortion_input_ = Nv12Picture(keys_.inputImageWidth, keys_.inputImageHeight);
  undistortion_input_.picture_address = undistortion_input_memory_.address;
  undistortion_output_ = Nv12Picture(keys_.inputImageWidth, keys_.inputImageHeight);
  undistortion_output_.picture_address = undistortion_output_memory_.address;
  workspace_ = mpe_vpc_chn_workspace{0, keys_.inputImageWidth, keys_.inputImageHeight, keys_.inputImageWidth,
                                     keys_.inputImageHeight};
}

int CamPreprocess::createVPCChannel() {
  std::uint32_t channel = ~0u;
  const std::int32_t result = mpe_vpc_sys_create_chn(&channel, &vpc_attributes_);
  if (result == MPE_OK) {
    // Assigned on success only, since the destructor reads ~0u as having no channel to destroy.
    vpc_channel_ = channel;
    logger_.LogInfo() << "channel " << vpc_channel_ << " created successfully";
  }
  return result;
}

// Gives `address` a block of at least `size` bytes, reusing the owned one when it is large enough.
// The caller's descriptor only borrows the address; `block` stays the owner. The contents of a
// block that is replaced are not carried over.
std::int32_t CamPreprocess::allocateInto(OwnedBlock& block, std::uint64_t size, void** address) {
  if (block.address != nullptr && block.size >= size) {
    *address = block.address;
    return MPE_OK;
  }
  void* created = nullptr;
  // The new block is obtained before the old one is freed, so a failure leaves the old block and
  // the caller's address as they were; for a moment both take up memory.
  const std::int32_t result = mpe_media_malloc(kDevice, size, &created);
  if (result != MPE_OK) return result;
  if (block.address != nullptr) static_cast<void>(mpe_media_free(block.address));  // too small for the new size
  block = OwnedBlock{created, size};
  *address = created;
  return MPE_OK;
}

// Relies on picture_buffer_size, which Nv12Picture or BgrPicture has set by then; the new address
// goes straight into the descriptor.
int CamPreprocess::allocateByPicInfo(mpe_vpc_pic_info& picture, OwnedBlock& owned) {
  const std::int32_t result = allocateInto(owned, picture.picture_buffer_size, &picture.picture_address);
  if (result != MPE_OK) {
    logger_.LogError() << "failed to allocate media memory for channel with result 0x" << result;
  }
  return result;
}

int CamPreprocess::allocateByCropResizeRegion(mpe_vpc_crop_resize_region& region) {
  const std::int32_t result = allocateInto(crop_resize_memory_, region.dest_pic_info.picture_buffer_size,
                                           &region.dest_pic_info.picture_address);
  if (result != MPE_OK) {
    logger_.LogError() << "failed to allocate media memory for crop resize region in channel with result 0x" << result;
  }
  return result;
}

// Provides the memory for undistortion, then computes the table from the maps. Each allocation is
// tried only when the one before it succeeded, and the value returned is that of the table's
// computation.
int CamPreprocess::allocateByUndistortion(mpe_vpc_pic_info& input, mpe_vpc_lut_info& lut) {
  std::int32_t result = allocateInto(undistortion_input_memory_, input.picture_buffer_size, &input.picture_address);
  if (result != MPE_OK) {
    logger_.LogError() << "failed to allocate media memory for undistortion input in channel with result 0x" << result;
  } else {
    result = allocateInto(undistortion_output_memory_, undistortion_output_.picture_buffer_size,
                          &undistortion_output_.picture_address);
    if (result != MPE_OK) {
      logger_.LogError() << "failed to allocate media memory for undistortion output in channel with result 0x"
                         << result;
    } else {
      // No line of its own: a LUT without memory shows in the computation below.
      static_cast<void>(allocateInto(lut_memory_, lut.lut_size, &lut.lut_address));
    }
  }
  const std::int32_t workspace = mpe_vpc_set_chn_workspace(vpc_channel_, &workspace_, 1);
  if (workspace != MPE_OK) {
    logger_.LogError() << "applied for temporary cache failed with result = 0x" << workspace;
  } else {
    logger_.LogInfo() << "channel " << vpc_channel_ << " applied for temporary cache successfully";
  }
  // Done once here and not per frame: getUndistortedImage only applies the finished table. It has
  // to follow the allocation above, which gives `lut` the address written to.
  const std::int32_t computed = mpe_vpc_get_remap_lut(&remap_parameters_, &lut);
  if (computed != MPE_OK) {
    logger_.LogError() << "failed to get remap lut with result 0x" << computed;
  }
  return computed;
}

// Stops at the first failure; blocks obtained until then stay owned and are freed by the
// destructor. Calling it again is cheap, as allocateInto reuses blocks that still fit.
int CamPreprocess::allocateMemory() {
  int result = allocateByPicInfo(input_picture_, input_memory_);
  if (result != 0) {
    logger_.LogError() << "input memory allocated failed for channel with result: " << result;
    return result;
  }
  logger_.LogInfo() << "input memory allocated successfully";
  result = allocateByPicInfo(bgr_picture_, bgr_memory_);
  if (result != 0) {
    logger_.LogError() << "output memory allocated failed for channel with result: " << result;
    return result;
  }
  logger_.LogInfo() << "output memory allocated successfully";
  result = allocateByCropResizeRegion(crop_resize_region_);
  if (result != 0) {
    logger_.LogError() << "crop and resize memory allocated failed for channel with result: " << result;
    return result;
  }
  logger_.LogInfo() << "crop and resize memory allocated successfully";
  if (undistortion_enabled_) {
    result = allocateByUndistortion(undistortion_input_, lut_);
    if (result != 0) {
      logger_.LogError() << "undistortion memory allocated failed for channel with result: " << result;
      return result;
    }
    logger_.LogInfo() << "undistortion memory allocated successfully for channel";
  }
  return result;
}

// The picture a new frame goes into: the remap's source when undistortion is on, otherwise the
// source of crop and resize. The encoder reads the same picture, so its stream shows the camera
// image before undistortion.
const mpe_vpc_pic_info& CamPreprocess::currentPicture() const noexcept {
  return undistortion_enabled_ ? undistortion_input_ : input_picture_;
}

mpe_vpc_pic_info& CamPreprocess::currentPicture() noexcept {
  // as_const picks the const overload; without it this function would call itself for ever.
  // Casting the const away is allowed because the object is not const here.
  return const_cast<mpe_vpc_pic_info&>(std::as_const(*this).currentPicture());
}

// A reference, so the caller can point the descriptor at a buffer of its own. The owned block is
// not lost by that, since it is freed through its OwnedBlock and not through the descriptor.
void*& CamPreprocess::currentInputAddress() noexcept { return currentPicture().picture_address; }

void* CamPreprocess::currentInput() const noexcept { return currentPicture().picture_address; }

std::uint32_t CamPreprocess::currentInputSize() const noexcept { return currentPicture().picture_buffer_size; }

std::uint64_t CamPreprocess::inputFrameBytes() const noexcept {
  // Computed from the settings in 64 bits, without needing a descriptor: 1280 x 720 gives 1382400.
  return std::uint64_t{keys_.inputImageWidth} * keys_.inputImageHeight * 3 / 2;
}

// Finishes a step whose submission the caller has already made. A refused submission has no task
// to wait for, so its code is returned at once; otherwise the result is awaited here, because the
// next step reads this one's output.
int CamPreprocess::runTask(const char* submit_failed, const char* wait_failed, std::int32_t submitted,
                           std::uint32_t task, const char* file, const char* function, int line) {
  if (submitted != MPE_OK) {
    logger_.LogError(file, function, line) << submit_failed << submitted;
    return submitted;
  }
  const std::int32_t result = mpe_vpc_get_process_result(vpc_channel_, task, -1);
  if (result != MPE_OK) logger_.LogError(file, function, line) << wait_failed << result;
  return result;
}

int CamPreprocess::getUndistortedImage() {
  std::uint32_t task = 0;
  // Submitted in a statement of its own: `task` goes to runTask by value, and within one argument
  // list it could be read before the submission had filled it in.
  const std::int32_t submitted =
      mpe_vpc_lut_remap(vpc_channel_, &undistortion_input_, &undistortion_output_, &lut_, &task, -1);
  return runTask("failed to undistort with result 0x", "failed to get undistorted image with result 0x", submitted,
                 task);
}

int CamPreprocess::getResizedCroppedImage() {
  std::uint32_t task = 0;
  // Depends on whether undistortion is enabled, not on whether it ran for this frame.
  const mpe_vpc_pic_info& source = undistortion_enabled_ ? undistortion_output_ : input_picture_;
  const std::int32_t submitted = mpe_vpc_crop_resize(vpc_channel_, &source, &crop_resize_region_, 1, &task, -1);
  return runTask("failed to crop and resize with result 0x", "failed to get cropped and resized image with result 0x",
                 submitted, task);
}

int CamPreprocess::getConvertedImage() {
  std::uint32_t task = 0;
  const std::int32_t submitted =
      mpe_vpc_convert_color(vpc_channel_, &crop_resize_region_.dest_pic_info, &bgr_picture_, &task, -1);
  return runTask("failed to convert with result 0x", "failed to get converted image with result 0x", submitted, task);
}

// Runs the steps in order and stops at the first that fails, returning its code. With
// skip_undistortion the remap is left out, yet the crop still reads undistortion_output_, so that
// picture must already hold what is wanted.
int CamPreprocess::runPreprocessPipeline(bool skip_undistortion) {
  int result = 0;
  if (undistortion_enabled_ && !skip_undistortion) {
    result = getUndistortedImage();
    if (result != 0) {
      logger_.LogError() << "image undistortion error with result: 0x" << result;
      return result;
    }
    logger_.LogDebug() << "image undistorted successfully";
  }
  result = getResizedCroppedImage();
  if (result != 0) {
    logger_.LogError() << "image cropping and resizing error with result: 0x" << result;
    return result;
  }
  logger_.LogDebug() << "image cropped and resized successfully";
  result = getConvertedImage();
  if (result != 0) {
    logger_.LogError() << "image converting to BGR error with result: 0x" << result;
    return result;
  }
  logger_.LogDebug() << "image converted to BGR successfully";
  return 0;
}

void CamPreprocess::releaseBlock(OwnedBlock& block, const char* what, const char* file, const char* function,
                                 int line) {
  if (block.address == nullptr) return;
  const std::int32_t result = mpe_media_free(block.address);
  if (result == MPE_OK) {
    logger_.LogInfo(file, function, line) << "release memory of " << what;
  } else {
    logger_.LogError(file, function, line) << "failed to release memory of " << what << " with value: " << result;
  }
  // Cleared even when the free failed, so that the same address is never freed twice.
  block = OwnedBlock{};
}

// Releases in the reverse of the layering: memory and channels first, as they belong to the media
// system, then that system, and the accelerator runtime last.
CamPreprocess::~CamPreprocess() {
  releaseBlock(input_memory_, "input image");
  releaseBlock(bgr_memory_, "output image");
  releaseBlock(crop_resize_memory_, "cropResize image");
  releaseBlock(undistortion_input_memory_, "undistortion input image");
  releaseBlock(undistortion_output_memory_, "undistortion output image");
  releaseBlock(lut_memory_, "remap table");
  if (vpc_channel_ != ~0u) {
    const std::int32_t result = mpe_vpc_destroy_chn(vpc_channel_);
    if (result == MPE_OK) {
      logger_.LogInfo() << "destroy channel " << vpc_channel_;
    } else {
      logger_.LogError() << "failed to destroy channel " << vpc_channel_ << " with value: " << result;
    }
  }
  releaseEncoder();
  if (media_system_) {
    if (mpe_sys_exit() == MPE_OK) {
      logger_.LogInfo() << "Media data processing system de-initialization";
    } else {
      logger_.LogError() << "Media data processing system de-initialization failed";
    }
  }
  // An object whose init never ran was not counted and must not lower the count.
  if (!runtime_user_) return;
  AcceleratorRuntime& runtime = Runtime();
  // Held to the end, so that an object starting its init meanwhile waits and then finds the
  // runtime either still in use or fully released with a fresh flag.
  std::lock_guard<std::mutex> lock(runtime.mutex);
  if (--runtime.users > 0) return;
  // The last object of the process releases the runtime, so that a later one sets it up again.
  if (runtime.initialised) {
    // The opposite order of initACC: the context goes before its device, and the device before the
    // runtime as a whole. A failing call does not keep the next from being made.
    if (accrtDestroyContext(runtime.context) == ACC_SUCCESS) {
      logger_.LogInfo() << "release Context";
    } else {
      logger_.LogError() << "release Context failed";
    }
    runtime.context = nullptr;
    if (accrtResetDevice(kDevice) == ACC_SUCCESS) {
      logger_.LogInfo() << "release Device";
    } else {
      logger_.LogError() << "release Device failed";
    }
    if (accFinalize() == ACC_SUCCESS) {
      logger_.LogInfo() << "AccelRT de-initializes";
    } else {
      logger_.LogError() << "AccelRT de-initializes failed";
    }
  }
  runtime.initialised = false;
  // The used flag would make call_once skip the setup for good. With objects A and B, A's end
  // leaves one user and returns above; B's end gets here, and a later C copies the new flag and
  // runs initACC again.
  runtime.once = std::make_shared<std::once_flag>();
}

}  // namespace camera_parking

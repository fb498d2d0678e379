// The accelerator runtime: one device, contexts on it, a process-wide run mode.
#include "acc/acc_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "call_hooks.h"
#include "media_internal.h"

// Keeps one process-wide state and moves it through a fixed order: initialise, set the device,
// create contexts, then reset the device or finalise. The calls that use this state run as lambdas
// inside RunCall; each takes the state's mutex, checks its preconditions and returns a code. A
// context is a small heap object whose address is the handle, and the set of live addresses
// decides whether a handle is accepted.
struct AccContext {
  std::int32_t device_id;
};

namespace plat_media {
namespace {

struct AccState {
  std::mutex mutex;  // guards everything below
  std::optional<accrtRunMode> run_mode;  // read from PLAT_MEDIA_RUN_MODE at the first use unless set
  bool initialised = false;
  bool device_set = false;
  std::set<AccContext*> contexts;  // owned: created by new, deleted when destroyed
};

// The first caller creates the state; C++ serialises the initialisation of a local static, so
// simultaneous first calls get the same object.
AccState& State() {
  static AccState* state = new AccState;  // process lifetime: calls may come until exit
  return *state;
}

// Expects the lock held.
void DestroyContextsLocked(AccState& s) {
  for (AccContext* context : s.contexts) delete context;
  // Without this the set would keep dangling pointers, and accrtDestroyContext would accept them
  // and delete them again.
  s.contexts.clear();
}

}  // namespace

void SetRunModeOverride(accrtRunMode mode) {
  AccState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A filled value keeps accrtGetRunMode from reading the environment.
  s.run_mode = mode;
}

void ResetAcc() {
  AccState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  DestroyContextsLocked(s);
  // Left empty, so the next accrtGetRunMode reads the environment again.
  s.run_mode.reset();
  s.initialised = false;
  s.device_set = false;
}

}  // namespace plat_media

using plat_media::Args;
using plat_media::RunCall;
using plat_media::State;

std::int32_t accrtGetRunMode(accrtRunMode* mode) {
  return RunCall("accrtGetRunMode", Args(), [&](Args& args) {
    if (mode == nullptr) return ACC_ERROR_NULL_POINTER;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.run_mode) {
      const char* text = std::getenv("PLAT_MEDIA_RUN_MODE");
      // The match is exact: "host" gives ACC_HOST, while "Host", an empty text or an unset
      // variable gives ACC_DEVICE. The answer is kept, so later changes of the variable go
      // unnoticed until ResetAcc.
      s.run_mode = text != nullptr && std::strcmp(text, "host") == 0 ? ACC_HOST : ACC_DEVICE;
    }
    *mode = *s.run_mode;
    args.Add("mode", static_cast<int>(*mode));
    return ACC_SUCCESS;
  });
}

std::int32_t accInit(const char* config_path) {
  Args in;
  in.AddText("config", config_path != nullptr ? config_path : "null");
  return RunCall("accInit", in, [&](Args&) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested before the path, so a second call reports the repeat even when its file is
    // unreadable.
    if (s.initialised) return ACC_ERROR_REPEAT_INITIALISE;
    if (config_path != nullptr) {
      struct stat info{};
      // The file is only examined, not opened here. stat follows symbolic links, so a link to a
      // regular file passes, while a directory is refused. A refusal leaves initialised false, and
      // the caller can try again.
      if (::stat(config_path, &info) != 0 || !S_ISREG(info.st_mode) || ::access(config_path, R_OK) != 0) {
        return ACC_ERROR_CONFIG_FILE;
      }
    }
    s.initialised = true;
    return ACC_SUCCESS;
  });
}

std::int32_t accrtSetDevice(std::int32_t device_id) {
  Args in;
  in.Add("device", device_id);
  return RunCall("accrtSetDevice", in, [&](Args&) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The order of the checks decides the code: device 3 gives ACC_ERROR_NOT_INITIALISED before
    // accInit and ACC_ERROR_INVALID_DEVICE after it.
    if (!s.initialised) return ACC_ERROR_NOT_INITIALISED;
    if (device_id != 0) return ACC_ERROR_INVALID_DEVICE;
    s.device_set = true;
    return ACC_SUCCESS;
  });
}

std::int32_t accrtCreateContext(accrtContext* context, std::int32_t device_id) {
  Args in;
  in.Add("device", device_id);
  return RunCall("accrtCreateContext", in, [&](Args& args) {
    if (context == nullptr) return ACC_ERROR_NULL_POINTER;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return ACC_ERROR_NOT_INITIALISED;
    if (device_id != 0) return ACC_ERROR_INVALID_DEVICE;
    if (!s.device_set) return ACC_ERROR_DEVICE_NOT_SET;
    auto created = std::make_unique<AccContext>(AccContext{device_id});
    // The unique_ptr still owns the context here, so it is freed if the insertion throws;
    // ownership passes to the set only with the release below.
    s.contexts.insert(created.get());
    *context = created.release();
    args.Add("context", *context);
    return ACC_SUCCESS;
  });
}

std::int32_t accrtDestroyContext(accrtContext context) {
  Args in;
  in.Add("context", context);
  return RunCall("accrtDestroyContext", in, [&](Args&) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Looks the handle up by address without dereferencing it, so null or a handle already dropped
    // by a device reset is simply not found.
    if (s.contexts.erase(context) == 0) return ACC_ERROR_UNKNOWN_CONTEXT;
    delete context;
    return ACC_SUCCESS;
  });
}

std::int32_t accrtResetDevice(std::int32_t device_id) {
  Args in;
  in.Add("device", device_id);
  return RunCall("accrtResetDevice", in, [&](Args&) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return ACC_ERROR_NOT_INITIALISED;
    if (device_id != 0) return ACC_ERROR_INVALID_DEVICE;
    // A second reset in a row ends here, because the first one cleared device_set.
    if (!s.device_set) return ACC_ERROR_DEVICE_NOT_SET;
    plat_media::DestroyContextsLocked(s);
    s.device_set = false;
    return ACC_SUCCESS;
  });
}

std::int32_t accFinalize() {
  return RunCall("accFinalize", Args(), [&](Args&) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return ACC_ERROR_NOT_INITIALISED;
    // Needs no check of device_set: contexts exist only while the device is set, so otherwise the
    // set is empty and nothing happens.
    plat_media::DestroyContextsLocked(s);
    s.device_set = false;
    s.initialised = false;
    return ACC_SUCCESS;
  });
}

// Returns string literals, which the caller must not free. It uses no shared state and works
// before accInit.
const char* accErrorName(std::int32_t code) {
  switch (code) {
    case ACC_SUCCESS: return "ACC_SUCCESS";
    case ACC_ERROR_NULL_POINTER: return "ACC_ERROR_NULL_POINTER";
    case ACC_ERROR_NOT_INITIALISED: return "ACC_ERROR_NOT_INITIALISED";
    case ACC_ERROR_REPEAT_INITIALISE: return "ACC_ERROR_REPEAT_INITIALISE";
    case ACC_ERROR_INVALID_DEVICE: return "ACC_ERROR_INVALID_DEVICE";
    case ACC_ERROR_DEVICE_NOT_SET: return "ACC_ERROR_DEVICE_NOT_SET";
    case ACC_ERROR_UNKNOWN_CONTEXT: return "ACC_ERROR_UNKNOWN_CONTEXT";
    case ACC_ERROR_CONFIG_FILE: return "ACC_ERROR_CONFIG_FILE";
    case ACC_ERROR_FORCED: return "ACC_ERROR_FORCED";
    default: return "unknown";
  }
}

/*
 * Keeps one process-wide, mutex-guarded state holding the record of calls and the failures forced
 * on them. RunCall asks TakeForcedFailure first and passes the outcome to Record, so forced and
 * real results are recorded alike. Failure rules queue per call name, from PLAT_MEDIA_FAIL or from
 * FailNext. The environment is read lazily under the lock by the first hook that needs it, and
 * again after ResetHooks. The plat::media_test functions set up and inspect this same state.
 */
#include "call_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "acc/acc_runtime.h"
#include "media_internal.h"
#include "mpe/mpe_common.h"
#include "plat/media_test.h"

namespace plat_media {
namespace {

// One failure rule. With after 2 and times 1, two calls pass, the third fails with `code`, and the
// rule is gone.
struct Forced {
  int after = 0;  // normal calls still to pass first
  int times = 0;
  std::int32_t code = 0;
};

struct Hooks {
  std::mutex mutex;  // guards everything below
  bool environment_read = false;
  std::FILE* record_file = nullptr;
  std::deque<plat::media_test::CallRecord> records;
  std::uint64_t dropped_records = 0;
  std::map<std::string, std::vector<Forced>> forced;
  bool zero_stream_pts = false;  // every stream's packs report pts 0
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks;  // process lifetime: calls may come until exit
  return *hooks;
}

bool KnownCall(const std::string& call) {
  for (const auto& name : plat::media_test::CallNames()) {
    if (name == call) return true;
  }
  return false;
}

// rfind from position 0 can match only at the start, so this is a prefix test: accInit gets the
// acc code, mpe_sys_init the mpe one.
std::int32_t DefaultCode(const std::string& call) {
  return call.rfind("acc", 0) == 0 ? ACC_ERROR_FORCED : MPE_ERR_FORCED;
}

// Expects the lock held. A code of 0 selects the call's default, and a new rule goes behind those
// already queued for that call.
void AddForcedLocked(Hooks& hooks, const std::string& call, int times, std::int32_t code, int after) {
  hooks.forced[call].push_back(Forced{after, times, code != 0 ? code : DefaultCode(call)});
}

// PLAT_MEDIA_FAIL=<call>:<times>[:<code>[:<after>]],..., PLAT_MEDIA_CALL_RECORD and PLAT_MEDIA_VENC_PTS.
// Expects the lock held.
void ReadEnvironmentLocked(Hooks& hooks) {
  if (hooks.environment_read) return;
  // Set before parsing so that the variables are read once per reset; otherwise every hook call
  // would queue the PLAT_MEDIA_FAIL rules again.
  hooks.environment_read = true;
  if (const char* pts = std::getenv("PLAT_MEDIA_VENC_PTS"); pts != nullptr && *pts != '\0') {
    hooks.zero_stream_pts = std::string(pts) == "zero";
    if (!hooks.zero_stream_pts && std::string(pts) != "frame") {
      std::fprintf(stderr, "plat_media: PLAT_MEDIA_VENC_PTS=%s is neither \"frame\" nor \"zero\", ignored\n", pts);
    }
  }
  if (const char* path = std::getenv("PLAT_MEDIA_CALL_RECORD"); path != nullptr && *path != '\0') {
    // Appending keeps lines from earlier runs, and "e" closes the descriptor on exec so that child
    // programs don't inherit it.
    hooks.record_file = std::fopen(path, "ae");
    if (hooks.record_file == nullptr) std::fprintf(stderr, "plat_media: cannot open %s for the call record\n", path);
  }
  const char* text = std::getenv("PLAT_MEDIA_FAIL");
  if (text == nullptr) return;
  std::string list = text;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    // Moves past the comma before validation, so that the `continue` for a bad entry still
    // advances.
    start = end + 1;
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      const std::size_t colon = entry.find(':', from);
      // After the last colon the count is npos - from, which substr cuts down to the rest of the
      // entry.
      parts.push_back(entry.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    bool ok = parts.size() >= 2 && parts.size() <= 4 && KnownCall(parts[0]);
    long values[3] = {0, 0, 0};
    for (std::size_t i = 1; ok && i < parts.size(); ++i) {
      char* stop = nullptr;
      // Base 0 takes decimal, 0x hex and leading-0 octal. The part must be used up whole and fit
      // 0..INT32_MAX, so the casts below lose nothing.
      values[i - 1] = std::strtol(parts[i].c_str(), &stop, 0);
      ok = !parts[i].empty() && *stop == '\0' && values[i - 1] >= 0 && values[i - 1] <= INT32_MAX;
    }
    if (!ok) {
      std::fprintf(stderr, "plat_media: PLAT_MEDIA_FAIL entry \"%s\" is not <call>:<times>[:<code>[:<after>]], ignored\n",
                   entry.c_str());
      continue;
    }
    // For example, mpe_venc_get_stream:2:0x10:3 lets three calls pass and then fails two with code
    // 16.
    AddForcedLocked(hooks, parts[0], static_cast<int>(values[0]), static_cast<std::int32_t>(values[1]),
                    static_cast<int>(values[2]));
  }
}

}  // namespace

std::optional<std::int32_t> TakeForcedFailure(const char* call) {
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  ReadEnvironmentLocked(hooks);
  const auto it = hooks.forced.find(call);
  if (it == hooks.forced.end() || it->second.empty()) return std::nullopt;
  // Only the front rule counts. With {after 1, times 1} queued before {after 0, times 1}, call 1
  // passes and calls 2 and 3 fail.
  Forced& next = it->second.front();
  if (next.after > 0) {
    --next.after;
    return std::nullopt;
  }
  // Copied first, because the erase below destroys the rule that `next` refers to.
  const std::int32_t code = next.code;
  if (--next.times <= 0) it->second.erase(it->second.begin());
  return code;
}

void Record(const char* call, const Args& args, std::int32_t result) {
  plat::media_test::CallRecord record{call, args.Text(), result};
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  ReadEnvironmentLocked(hooks);
  if (hooks.record_file != nullptr) {
    std::fprintf(hooks.record_file, "%s\n", record.Line().c_str());
    // Flushed per line so that the file still shows the calls made so far if the process dies.
    std::fflush(hooks.record_file);
  }
  // Memory keeps the newest kRecordCapacity calls; the counter tells a test that older ones are
  // gone.
  if (hooks.records.size() >= plat::media_test::kRecordCapacity) {
    hooks.records.pop_front();
    ++hooks.dropped_records;
  }
  hooks.records.push_back(std::move(record));
}

bool ZeroStreamPts() {
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  ReadEnvironmentLocked(hooks);
  return hooks.zero_stream_pts;
}

void ResetHooks() {
  Hooks& hooks = GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  hooks.zero_stream_pts = false;
  if (hooks.record_file != nullptr) std::fclose(hooks.record_file);
  hooks.record_file = nullptr;
  hooks.records.clear();
  hooks.dropped_records = 0;
  hooks.forced.clear();
  hooks.environment_read = false;
}

}  // namespace plat_media

namespace plat::media_test {

// KnownCall accepts only these names, so a call absent from the list can be recorded but can't be
// given a forced failure.
const std::vector<std::string>& CallNames() {
  static const std::vector<std::string> names = {
      "accrtGetRunMode", "accInit", "accrtSetDevice", "accrtCreateContext", "accrtDestroyContext",
      "accrtResetDevice", "accFinalize",
      "mpe_sys_init", "mpe_sys_exit", "mpe_sys_create_epoll", "mpe_sys_ctl_epoll", "mpe_sys_wait_epoll",
      "mpe_sys_close_epoll",
      "mpe_media_malloc", "mpe_media_free",
      "mpe_vpc_sys_create_chn", "mpe_vpc_destroy_chn", "mpe_vpc_set_chn_workspace", "mpe_vpc_get_lut_mem_size",
      "mpe_vpc_get_remap_lut", "mpe_vpc_lut_remap", "mpe_vpc_crop_resize", "mpe_vpc_convert_color",
      "mpe_vpc_get_process_result",
      "mpe_venc_get_mod_param", "mpe_venc_set_mod_param", "mpe_venc_create_chn", "mpe_venc_destroy_chn",
      "mpe_venc_start_chn", "mpe_venc_stop_chn", "mpe_venc_get_fd", "mpe_venc_send_frame",
      "mpe_venc_query_status", "mpe_venc_get_stream", "mpe_venc_release_stream"};
  return names;
}

bool FailNext(const std::string& call, int times, std::int32_t code, int after) {
  if (!plat_media::KnownCall(call) || times < 1 || after < 0) return false;
  auto& hooks = plat_media::GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  // Read first, so that the environment's rules stay ahead of this one in the queue.
  plat_media::ReadEnvironmentLocked(hooks);
  plat_media::AddForcedLocked(hooks, call, times, code, after);
  return true;
}

void SetZeroStreamPts(bool zero) {
  auto& hooks = plat_media::GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  // Read first, because a later first read could overwrite the value set here.
  plat_media::ReadEnvironmentLocked(hooks);
  hooks.zero_stream_pts = zero;
}

std::string CallRecord::Line() const {
  return call + (arguments.empty() ? "" : " " + arguments) + " result=" + std::to_string(result);
}

std::vector<CallRecord> Calls() {
  auto& hooks = plat_media::GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  return {hooks.records.begin(), hooks.records.end()};
}

std::vector<CallRecord> Calls(const std::string& call) {
  std::vector<CallRecord> selected;
  // Calls() returns a copy, so moving records out of it leaves the stored ones intact.
  for (auto& record : Calls()) {
    if (record.call == call) selected.push_back(std::move(record));
  }
  return selected;
}

std::uint64_t DroppedRecords() {
  auto& hooks = plat_media::GetHooks();
  std::lock_guard<std::mutex> lock(hooks.mutex);
  return hooks.dropped_records;
}

// Compares only at the start of a space-separated word. In "chn=3 seq=7" the key "seq" matches at
// position 6 and yields "7"; a value containing a space is cut there.
std::optional<std::string> Argument(const CallRecord& record, const std::string& key) {
  const std::string& text = record.arguments;
  const std::string wanted = key + "=";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, wanted.size(), wanted) == 0) {
      return text.substr(start + wanted.size(), end - start - wanted.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

void Reset() {
  plat_media::ResetVenc();
  plat_media::ResetVpc();
  plat_media::ResetEpoll();
  plat_media::ResetMedia();
  plat_media::ResetAcc();
  plat_media::ResetHooks();
}

}  // namespace plat::media_test

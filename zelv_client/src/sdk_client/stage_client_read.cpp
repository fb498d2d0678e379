// Read stage: state machine, file rounds, misorder correction and the hand-over to the "deliver" stage.
#include "stage_client_read.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

// Runs a client's input on the read worker and puts its data packets back into (idx, sub_idx)
// order before they enter the "deliver" pool. read_loop takes the state from STATE_INIT through
// STATE_READING to STATE_STOPPED, while stop, called from another thread, sets STATE_STOPPING and
// waits for the end; both work under state_mutex_ and state_cv_. The input calls back into the
// stage: some packets go straight to deliver, data packets pass through correct_misorder, which
// keeps early ones in a heap under misorder_mutex_. After a run, reset_state has to restore
// STATE_INIT before the next read_loop or the destructor.
ZELV_LOG_FILE_NAME("stage_client_read");

namespace zelvar {

namespace {

// Min-heap order on (idx, sub_idx): the comparator says "a comes after b".
bool held_after(const ZelvDataPacket* a, const ZelvDataPacket* b) {
  // The std heap functions keep the greatest element in front, so this reversed test puts the
  // earliest packet there: of (7, 2) and (7, 0), the front is (7, 0).
  const uint64_t a_idx = a->idx;
  const uint64_t b_idx = b->idx;
  if (a_idx != b_idx) return a_idx > b_idx;
  return a->sub_idx > b->sub_idx;
}

// A negative start time becomes its fractional magnitude plus the low 32 bits of its integer part read unsigned.
double unsigned_start_time(double t) {
  constexpr double kMin = static_cast<double>(std::numeric_limits<int64_t>::min());
  // Converting a double outside the int64_t range is undefined, hence the clamp at the lower end.
  const int64_t whole = t <= kMin ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(t);
  // For t = -1.5 the integer part -1 reads as 4294967295 and the fraction is 0.5, which gives
  // 4294967295.5.
  return std::fmod(std::fabs(t), 1.0) + static_cast<double>(static_cast<uint32_t>(whole));
}

bool is_file_source(uint32_t source) { return source == kZelvSourceFile || source == kZelvSourcePcap; }

// A file or capture round that could not be opened or whose data is corrupt.
bool is_failed_round(int ret) { return ret == kInputCannotOpen || ret == kInputFailed; }

}  // namespace

int32_t StageClientReadConfig::set_key_value(const std::string& key, double value) {
  // An unknown key changes nothing and still returns 0, so the result does not tell whether the
  // key matched. For the known key, 0.9 is stored as 0 and counts as off, while -1 counts as on.
  if (key == kMisorderCorrectKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Truncated to an integer; out-of-range values (and NaN) switch the correction off rather than overflow.
    settings_.misorder_correct_enable =
        (std::isfinite(value) && std::fabs(value) < 2147483647.0) ? static_cast<int32_t>(value) : 0;
  }
  return 0;
}

int32_t StageClientReadConfig::set_key_value(const std::string& /*key*/, const std::string& /*value*/) {
  return -1;
}

int32_t StageClientReadConfig::misorder_correct_enable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.misorder_correct_enable;
}

StageClientRead::StageClientRead(ClientServices* client, LidarClientCommunication* command_channel,
                                 const ZelvInputParam& param, InputFactory factory)
    : client_(client), source_(param.source), command_channel_(command_channel) {
  ZELV_CHECK(client_ != nullptr, "%s", "invalid client");
  client_->add_config(&registered_config_);
  working_config_.copy_from(&registered_config_);
  // correct_misorder pushes first and trims afterwards, so the heap briefly holds one packet more
  // than the limit; with this room it does not reallocate.
  held_.reserve(kMisorderHeapLimit + 1);
  // A failed init leaves input_ empty and the stage still usable: read_loop then reports the
  // missing input and returns -1.
  init(param, factory);
  if (input_) input_->misorder_correct.store(working_config_.misorder_correct_enable() != 0 ? 1u : 0u);
}

StageClientRead::~StageClientRead() {
  // Held packets belong to this stage and go back through client_, so they are released before
  // anything is torn down.
  discard_held();
  input_.reset();
  command_channel_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A stage that has run must have been stopped and then passed through reset_state before it is
    // destroyed.
    if (state_ != STATE_INIT) {
      condition_check_failed(kZelvLogFile, __LINE__, "state_ == ZelvLidarBase::STATE_INIT", "invalid state=%d",
                             static_cast<int>(state_));
    }
  }
  // The client was given the address of this member, so it is withdrawn before the member goes
  // away.
  client_->remove_config(&registered_config_);
}

// Returns 1 once the input exists and its callbacks are set, 0 for an unknown source or when no
// input could be created.
int StageClientRead::init(const ZelvInputParam& param, InputFactory& factory) {
  switch (param.source) {
    case kZelvSourceFile:
    case kZelvSourcePcap:
      client_->set_play_rate(param.play_rate);
      break;
    case kZelvSourceTcp:
    case kZelvSourceUdp:
      break;
    default:
      ZLOG_ERROR("invalid type %d", static_cast<int>(param.source));
      return 0;
  }
  if (factory) {
    input_ = factory(client_, param.source == kZelvSourceTcp ? command_channel_ : nullptr, param);
  }
  if (!input_) {
    ZLOG_ERROR("%s cannot create input of type %d", client_->get_name(), static_cast<int>(param.source));
    return 0;
  }
  // Both callbacks count the packet before passing it on; read_rounds compares this counter to
  // recognise a round that brought nothing.
  input_->packet_callback = [this](ZelvCommonHeader* packet) {
    packets_handed_over_.fetch_add(1);
    deliver(packet);
  };
  input_->data_packet_callback = [this](ZelvDataPacket* packet) {
    packets_handed_over_.fetch_add(1);
    correct_misorder(packet);
  };
  input_->failure_callback = [this]() { report_failure(); };
  return 1;
}

int32_t StageClientRead::read_job(void* /*job*/, void* stage, bool process) {
  if (!process) return 0;  // the read pool never discards its one job; nothing to release
  return static_cast<StageClientRead*>(stage)->read_loop();
}

int StageClientRead::read_loop() {
  // 1. Settings of this start; packets held from an earlier start are stale, and so is an earlier start's error.
  working_config_.copy_from(&registered_config_);
  client_->ledger().clear_error();
  discard_held();
  if (input_) {
    input_->misorder_correct.store(working_config_.misorder_correct_enable() != 0 ? 1u : 0u);
    // The expected index is left over from an earlier start, so the first data packet of this one
    // is accepted whatever its index and sets the expectation anew.
    input_->discontinuity.store(true);
  }

  // 2. Start.
  {
    // stop may have called request_stop before this point. It waits for the state to leave
    // STATE_INIT and then repeats the request under the same lock, so that request comes after
    // set_running.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ != STATE_INIT) {
      condition_check_failed(kZelvLogFile, __LINE__, "state_ == ZelvLidarBase::STATE_INIT", "%s state=%d",
                             client_->get_name(), static_cast<int>(state_));
    }
    state_ = STATE_READING;
    if (input_) input_->set_running();
  }
  state_cv_.notify_all();

  // 3. Read.
  int ret = -1;
  if (!input_) {
    ZLOG_ERROR("%s has no input", client_->get_name());
  } else if (is_file_source(source_)) {
    ZLOG_INFO("read from file");
    ret = read_rounds();
  } else if (source_ == kZelvSourceTcp || source_ == kZelvSourceUdp) {
    ZLOG_INFO(source_ == kZelvSourceTcp ? "read from tcp" : "read from udp");
    ret = input_->read();
  } else {
    condition_check_failed(kZelvLogFile, __LINE__, "false", "invalid source %d", static_cast<int>(source_));
  }

  // 4. Report a failed read.
  if (ret != 0) {
    // The message goes out before the state becomes STATE_STOPPED, so the application has been
    // told by the time a waiting stop returns.
    ZLOG_ERROR("ret is %d", ret);
    client_->do_message_callback(kZelvMessageLevelInputError, kZelvMessageCodeInputError, "cannot read from lidar %s",
                                 client_->get_name());
  }

  // 5. End.
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ != STATE_READING && state_ != STATE_STOPPING) {
      condition_check_failed(kZelvLogFile, __LINE__,
                             "state_ == ZelvLidarBase::STATE_READING || state_ == ZelvLidarBase::STATE_STOPPING",
                             "%s state=%d", client_->get_name(), static_cast<int>(state_));
    }
    state_ = STATE_STOPPED;
    if (input_) input_->request_stop();
    ZLOG_INFO("%s reader new state %d", client_->get_name(), static_cast<int>(state_));
  }
  state_cv_.notify_all();
  return ret;
}

// Repeats input_->read() until it returns kInputRoundsPlayed. Returns 0 after a complete replay,
// kInputFailed if any round was corrupt, and otherwise the last round's code when the input
// refuses, the retries run out or stop comes.
int StageClientRead::read_rounds() {
  const bool endless = input_->param.play_round < 0;
  uint64_t handed_before = packets_handed_over_.load();
  int ret = input_->read();
  int failures_in_a_row = is_failed_round(ret) ? 1 : 0;
  // A round whose data was corrupt lost packets; one that could not be opened is tried again and loses nothing.
  int last_failure = ret == kInputFailed ? ret : kInputOk;
  while (ret != kInputRoundsPlayed) {
    if (ret == kInputRefused) {
      ZLOG_ERROR("%s refuses its input: %s", client_->get_name(), client_->ledger().error().c_str());
      return ret;  // it never becomes readable: no further round
    }
    // Packets still held are waiting for one that the finished round did not bring, and they must
    // not mix with the packets of the next round.
    discard_held();
    const bool empty_round = ret == kInputOk && packets_handed_over_.load() == handed_before;
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      if (!stop_requested_locked() && is_failed_round(ret)) {
        // The first failure counts as 1, so a limit of 3 would allow three more tries and give up
        // at the fourth failure in a row.
        if (failures_in_a_row > kRoundRetries) {
          ZLOG_ERROR("%s gives up after %d failed rounds, ret=%d", client_->get_name(), failures_in_a_row, ret);
          return ret;
        }
        // Wait before trying again, unless stop comes first.
        state_cv_.wait_for(lock, kRoundRetryInterval, [this] { return stop_requested_locked(); });
      } else if (!stop_requested_locked() && endless && empty_round) {
        // Without this pause an endless replay of an input that yields no packets would spin. The
        // wait releases the lock, so stop can still change the state.
        state_cv_.wait_for(lock, kEmptyRoundInterval, [this] { return stop_requested_locked(); });
      }
      if (stop_requested_locked()) {
        ZLOG_INFO("stop reading because of stop signal");
        input_->request_stop();
        return ret;
      }
    }
    handed_before = packets_handed_over_.load();
    ret = input_->read();
    if (is_failed_round(ret)) {
      ++failures_in_a_row;
      if (ret == kInputFailed) last_failure = ret;
    } else {
      // A good round resets only the retry count; last_failure stays, so one corrupt round still
      // decides the final result.
      failures_in_a_row = 0;
    }
  }
  // A replay with a corrupt round (not just one that could not be opened) has not played the file: the caller
  // reports it as a read that failed. Skipped datagrams were counted and do not fail a round.
  if (last_failure != kInputOk) return last_failure;
  client_->do_message_callback(kZelvMessageLevelInputEnd, kZelvMessageCodeInputEnd, "%s reach file end",
                               client_->get_name());
  return 0;
}

void StageClientRead::stop() {
  // Asked for before taking the lock, so the input hears of it even while this thread has to wait.
  if (input_) input_->request_stop();
  ZLOG_INFO("%s stop", client_->get_name());
  std::unique_lock<std::mutex> lock(state_mutex_);
  // A stop that overtakes the start waits here until read_loop has begun, so it needs a start that
  // is under way or still to come.
  while (state_ == STATE_INIT) {
    state_cv_.wait(lock);
    ZLOG_INFO("%s wait for state %d", client_->get_name(), static_cast<int>(state_));
  }
  if (state_ != STATE_READING && state_ != STATE_STOPPED && state_ != STATE_STOPPING) {
    condition_check_failed(kZelvLogFile, __LINE__,
                           "state_ == ZelvLidarBase::STATE_READING || state_ == ZelvLidarBase::STATE_STOPPED || "
                           "state_ == ZelvLidarBase::STATE_STOPPING",
                           "%s state=%d, forget to call start before stop?", client_->get_name(),
                           static_cast<int>(state_));
  }
  if (state_ == STATE_READING) {
    state_ = STATE_STOPPING;
    if (input_) input_->request_stop();
  }
  // Also wakes read_rounds from its pause between rounds, so stop need not sit out the retry
  // interval.
  state_cv_.notify_all();
  while (state_ == STATE_STOPPING) {
    state_cv_.wait(lock);
    ZLOG_INFO("%s wait for state %d", client_->get_name(), static_cast<int>(state_));
  }
}

void StageClientRead::reset_state() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = STATE_INIT;
  }
  state_cv_.notify_all();
}

uint32_t StageClientRead::get_state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

void StageClientRead::deliver(ZelvCommonHeader* packet) {
  call_packet_recorder(client_, packet);
  // The recorder and the statistics read the packet, so both come before add_deliver_job gives it
  // away.
  client_->update_client_stats(kStatsRead, 1, packet->size);
  client_->add_deliver_job(packet);  // the "deliver" pool owns it now
}

void StageClientRead::report_failure() {
  client_->do_message_callback(kZelvMessageLevelInputError, kZelvMessageCodeInputError, "cannot read from lidar %s",
                               client_->get_name());
}

// Takes ownership of the packet and delivers, holds or frees it. When (5, 2) is expected, (5, 3)
// is held, (5, 1) is counted as late and freed, and (5, 2) is delivered with (5, 3) right behind
// it.
void StageClientRead::correct_misorder(ZelvDataPacket* packet) {
  const double start_time = packet->common.start_time_us;
  if (start_time < 0) {
    packet->common.start_time_us = unsigned_start_time(start_time);
    ZelvDataPacketUtils::set_checksum(packet);  // the packet stays valid for every later check
  }
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  const uint64_t idx = packet->idx;
  const uint64_t sub_idx = packet->sub_idx;
  const uint64_t expected_sub = static_cast<uint64_t>(expected_sub_frame_);
  // The exchange clears the flag, so a single packet skips the order test for each time it is set.
  if (input_ && input_->discontinuity.exchange(false)) {
    accept_locked(packet);
    return;
  }
  if (idx == expected_frame_ && sub_idx == expected_sub) {
    accept_locked(packet);
    return;
  }
  if (idx > expected_frame_ || (idx == expected_frame_ && sub_idx > expected_sub)) {
    push_held_locked(packet);  // early
  } else {
    ZLOG_WARN("unexpected ZelvDataPacket idx: %zu | sub-idx: %u ", static_cast<size_t>(idx),
              static_cast<unsigned>(sub_idx));
    client_->ledger().add(InputOutcome::kLate);
    client_->free_buffer(packet);
  }
  // Too many held packets mean the expected one is probably lost. If (5, 2) is expected and the
  // front is (5, 4), that one is delivered and (5, 5) is expected next; a (5, 3) arriving
  // afterwards counts as late.
  while (held_.size() > kMisorderHeapLimit) {
    ZelvDataPacket* candidate = pop_held_locked();
    ZELV_CHECK(candidate, "%s", "candidate");
    accept_locked(candidate);  // a gap is skipped
  }
}

// Needs misorder_mutex_ held. Delivers the packet, moves the expectation past it, and goes on with
// held packets for as long as the front one is next in line.
void StageClientRead::accept_locked(ZelvDataPacket* packet) {
  for (;;) {
    // Read what the expectation needs before the packet is given away.
    const uint64_t idx = packet->idx;
    const uint16_t sub_idx = packet->sub_idx;
    const bool last = packet->last_sub_frame();
    deliver(&packet->common);
    if (last) {
      // After the last sub-frame of frame 5 the next expected packet is (6, 0); after (5, 3) that
      // is not the last, it is (5, 4).
      expected_frame_ = idx + 1;
      expected_sub_frame_ = 0;
    } else {
      expected_frame_ = idx;
      expected_sub_frame_ = static_cast<int64_t>(sub_idx) + 1;
    }
    if (!top_is_expected_locked()) return;
    packet = pop_held_locked();
  }
}

bool StageClientRead::top_is_expected_locked() const {
  // Looking at the front is enough, because the heap keeps the earliest packet there.
  if (held_.empty()) return false;
  const ZelvDataPacket* top = held_.front();
  return top->idx == expected_frame_ && static_cast<uint64_t>(top->sub_idx) == static_cast<uint64_t>(expected_sub_frame_);
}

void StageClientRead::push_held_locked(ZelvDataPacket* packet) {
  held_.push_back(packet);
  std::push_heap(held_.begin(), held_.end(), held_after);
}

ZelvDataPacket* StageClientRead::pop_held_locked() {
  if (held_.empty()) return nullptr;
  // pop_heap only moves the front packet to the end of the vector; pop_back then removes it.
  std::pop_heap(held_.begin(), held_.end(), held_after);
  ZelvDataPacket* packet = held_.back();
  held_.pop_back();
  return packet;
}

void StageClientRead::discard_held() {
  // Takes misorder_mutex_ itself, so it must not be called from the functions that run with it
  // held.
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  while (!held_.empty()) {
    ZelvDataPacket* candidate = pop_held_locked();
    ZELV_CHECK(candidate, "%s", "candidate");
    client_->ledger().add(InputOutcome::kLate);  // handed on by the input, never delivered
    client_->free_buffer(candidate);
  }
}

size_t StageClientRead::held_count() {
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  return held_.size();
}

}  // namespace zelvar

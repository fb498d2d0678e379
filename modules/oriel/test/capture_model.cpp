#include "capture_model.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace capture_model {
namespace {

constexpr std::size_t kClosedFrames = 64;
constexpr std::size_t kRunEvidence = 3;
constexpr double kSilenceUs = 1.0e6;

// The library's side: the datagrams it delivers, in order.
class LibraryModel {
 public:
  explicit LibraryModel(Expected* expected) : expected_(expected) {}

  void Add(const Record& r, std::vector<int>* delivered) {
    if (r.datagram < 0 || r.kind == RecordKind::kForeign) {
      ++expected_->not_for_us;
      return;
    }
    if (r.kind == RecordKind::kOtherPort) {
      if (r.fragment == 0) ++expected_->not_for_us;  // the rest of that datagram is dropped with it
      return;
    }
    if (r.fragments == 1) {
      if (r.Cut()) {
        expected_->error = "a datagram in one piece cut by the capture";
        return;
      }
      delivered->push_back(r.datagram);
      return;
    }
    const std::pair<int, int> key{r.datagram, r.copy};
    Copy& copy = copies_[key];
    if (copy.seen.empty()) copy.seen.assign(static_cast<std::size_t>(r.fragments), 0);
    const auto f = static_cast<std::size_t>(r.fragment);
    if (copy.whole) {
      ++copy.seen[f];  // a fragment of a datagram remembered: ignored, and counted towards its copies
      CountCopies(&copy);
      return;
    }
    if (r.Cut()) {
      expected_->error = "a cut fragment of a datagram not made whole";
      return;
    }
    if (copy.seen[f]++ == 0) ++copy.held;
    if (copy.held < r.fragments) return;
    copy.whole = true;
    delivered->push_back(r.datagram);
    CountCopies(&copy);  // fragments that came twice while it was collected count already
    recent_.push_back(key);
    if (recent_.size() > kRecentWhole) {
      // Forgotten: a fragment of it that comes again starts it anew.
      copies_.erase(recent_.front());
      recent_.pop_front();
    }
  }

  void Finish() {
    for (const auto& [key, copy] : copies_) {
      if (!copy.whole) ++expected_->incomplete;
    }
  }

 private:
  struct Copy {
    std::vector<std::uint32_t> seen;  // by fragment
    int held = 0;
    bool whole = false;
    std::uint32_t counted = 0;  // copies counted as duplicates
  };

  void CountCopies(Copy* copy) {
    const std::uint32_t copies = *std::min_element(copy->seen.begin(), copy->seen.end());
    for (; copies > copy->counted + 1; ++copy->counted) ++expected_->duplicate;
  }

  Expected* expected_;
  std::map<std::pair<int, int>, Copy> copies_;
  std::deque<std::pair<int, int>> recent_;
};

// The processor's side, over the library's delivered data packets.
class ProcessorModel {
 public:
  ProcessorModel(const std::vector<Datagram>& datagrams, Expected* expected)
      : datagrams_(datagrams), expected_(expected) {}

  void Take(int d) {
    const Datagram& p = At(d);
    prior_has_time_ = has_time_;
    prior_newest_ = newest_time_;
    const bool silence = has_time_ && p.time_us > newest_time_ + kSilenceUs;
    if (!has_time_ || p.time_us > newest_time_) newest_time_ = p.time_us;
    has_time_ = true;
    if (!joined_) {
      joined_ = true;
      current_ = Frame{p.idx, run_, {}};
      Note(d);
      return;
    }
    if (!held_.empty()) {
      for (const int h : held_) {
        if (h == d) {
          ++expected_->processor_duplicate;
          return;
        }
      }
      if (RepeatsTaken(d)) {
        ++expected_->processor_duplicate;  // another tap's copy does not break the run held
        return;
      }
      const Datagram& last = At(held_.back());
      const bool continues = (p.idx == last.idx && p.sub_idx > last.sub_idx) || p.idx == last.idx + 1;
      if (!(!silence && continues) && Late(d, silence)) {
        ++expected_->late;  // nor does a late one
        return;
      }
      if (!silence && continues) {
        held_.push_back(d);
        if (held_.size() >= kRunEvidence) {
          std::vector<int> run;
          run.swap(held_);
          prior_has_time_ = held_prior_has_time_;
          prior_newest_ = held_prior_newest_;
          Open(run.front(), true);
          for (std::size_t i = 1; i < run.size(); ++i) Judge(run[i], false);
        }
        return;
      }
      expected_->late += held_.size();
      held_.clear();
    }
    Judge(d, silence);
  }

  void Finish() {
    expected_->late += held_.size();
    if (scans_ > 0) expected_->open = scan_.datagrams;
  }

 private:
  struct Frame {
    std::uint64_t idx;
    int run;
    std::map<std::uint16_t, int> taken;  // datagram by sub_idx
  };

  const Datagram& At(int d) const { return datagrams_[static_cast<std::size_t>(d)]; }

  bool RepeatsRemembered(int d) const {
    const Datagram& p = At(d);
    for (const Frame& frame : closed_) {
      const auto found = frame.taken.find(p.sub_idx);
      if (frame.idx == p.idx && found != frame.taken.end() && found->second == d) return true;
    }
    return false;
  }

  // The datagram is one taken in the current frame or a frame remembered.
  bool RepeatsTaken(int d) const {
    const Datagram& p = At(d);
    const auto found = current_.taken.find(p.sub_idx);
    return (p.idx == current_.idx && found != current_.taken.end() && found->second == d) || RepeatsRemembered(d);
  }

  const Frame* ClosedOfRun(std::uint64_t idx) const {
    for (auto it = closed_.rbegin(); it != closed_.rend(); ++it) {
      if (it->idx == idx && it->run == run_) return &*it;
    }
    return nullptr;
  }

  // Sent before the current run's first datagram (when that came later than every one before it), of a frame
  // remembered from an earlier run under a sub_idx that run did not take.
  bool SentBeforeRun(int d) const {
    const Datagram& p = At(d);
    if (!run_began_later_ || p.time_us >= run_start_) return false;
    bool remembered = false;
    for (const Frame& frame : closed_) {
      if (frame.run == run_ || frame.idx != p.idx) continue;
      if (frame.taken.count(p.sub_idx) != 0) return false;
      remembered = true;
    }
    return remembered;
  }

  bool InsideWindow(std::uint64_t idx) const {
    for (const Frame& frame : closed_) {
      if (frame.run == run_) return current_.idx - idx <= current_.idx - frame.idx;
    }
    return false;
  }

  // Judge would count the datagram (no repeat of one taken) as late.
  bool Late(int d, bool silence) const {
    const Datagram& p = At(d);
    if (SentBeforeRun(d)) return true;
    if (p.idx == current_.idx) return false;
    if (const Frame* closed = ClosedOfRun(p.idx)) return closed->taken.count(p.sub_idx) == 0 && !silence;
    if (p.idx - current_.idx < (std::uint64_t{1} << 63) || silence) return false;
    return InsideWindow(p.idx) || p.sub_idx != 0;
  }

  void Judge(int d, bool silence) {
    const Datagram& p = At(d);
    const bool taken = p.idx == current_.idx && current_.taken.count(p.sub_idx) != 0;
    if (RepeatsTaken(d)) {
      ++expected_->processor_duplicate;
      return;
    }
    if (SentBeforeRun(d)) {
      ++expected_->late;
      return;
    }
    if (taken) {
      Open(d, true);
      return;
    }
    if (p.idx == current_.idx) {
      // After a silence, one above every sub_idx the frame took goes on with it (the LiDAR's clock stepped).
      if (silence && p.sub_idx <= current_.taken.rbegin()->first) {
        Open(d, true);
      } else {
        Note(d);
      }
      return;
    }
    if (const Frame* closed = ClosedOfRun(p.idx)) {
      if (closed->taken.count(p.sub_idx) != 0 || silence) {
        Open(d, true);
      } else {
        ++expected_->late;
      }
      return;
    }
    if (p.idx - current_.idx < (std::uint64_t{1} << 63)) {
      Open(d, false);
    } else if (silence) {
      Open(d, true);
    } else if (!InsideWindow(p.idx) && p.sub_idx == 0) {
      if (held_.empty()) {
        held_prior_has_time_ = prior_has_time_;
        held_prior_newest_ = prior_newest_;
      }
      held_.push_back(d);
    } else {
      ++expected_->late;
    }
  }

  void Note(int d) {
    current_.taken[At(d).sub_idx] = d;
    if (scans_ == 0) {
      ++expected_->joined;
    } else {
      scan_.datagrams.push_back(d);
    }
  }

  void Open(int d, bool new_run) {
    Close();
    if (new_run) {
      ++run_;
      run_began_later_ = prior_has_time_ && At(d).time_us > prior_newest_;
      run_start_ = At(d).time_us;
    }
    current_ = Frame{At(d).idx, run_, {}};
    ++scans_;
    scan_ = Scan{};
    Note(d);
  }

  void Close() {
    bool last_taken = false;
    std::uint32_t last_sub = 0;
    std::uint32_t highest = 0;
    for (const auto& [sub, d] : current_.taken) {
      highest = std::max<std::uint32_t>(highest, sub);
      if (At(d).last) {
        last_taken = true;
        last_sub = sub;
      }
    }
    if (scans_ > 0) {
      std::uint32_t expected = last_taken ? last_sub + 1 : highest + 1;
      if (!last_taken && frame_length_ != 0) expected = frame_length_;  // the stream keeps one layout
      std::uint64_t present = 0;
      for (const auto& [sub, d] : current_.taken) present += sub < expected ? 1 : 0;
      scan_.missing = expected - present;
      scan_.length_known = last_taken || frame_length_ != 0;
      expected_->scans.push_back(scan_);
    }
    if (last_taken) frame_length_ = last_sub + 1;
    closed_.push_back(current_);
    if (closed_.size() > kClosedFrames) closed_.pop_front();
  }

  const std::vector<Datagram>& datagrams_;
  Expected* expected_;
  bool joined_ = false;
  int run_ = 0;
  std::uint64_t scans_ = 0;  // frames opened after the joined one
  Frame current_{0, 0, {}};
  Scan scan_;
  std::uint32_t frame_length_ = 0;
  std::deque<Frame> closed_;
  std::vector<int> held_;
  bool has_time_ = false;
  double newest_time_ = 0;
  bool prior_has_time_ = false;  // newest_time_ before the datagram taken, and before the first one held
  double prior_newest_ = 0;
  bool held_prior_has_time_ = false;
  double held_prior_newest_ = 0;
  bool run_began_later_ = false;  // the current run's first datagram came later than every one before it, at
  double run_start_ = 0;          // run_start_
};

}  // namespace

std::uint64_t Expected::missing() const {
  std::uint64_t total = 0;
  for (const Scan& scan : scans) total += scan.missing;
  return total;
}

Expected Model(const std::vector<Record>& records, const std::vector<Datagram>& datagrams) {
  Expected expected;
  std::vector<int> delivered;
  LibraryModel library(&expected);
  for (const Record& r : records) library.Add(r, &delivered);
  library.Finish();
  expected.delivered = delivered.size();
  ProcessorModel processor(datagrams, &expected);
  for (const int d : delivered) {
    if (datagrams[static_cast<std::size_t>(d)].data) processor.Take(d);
  }
  processor.Finish();
  return expected;
}

}  // namespace capture_model

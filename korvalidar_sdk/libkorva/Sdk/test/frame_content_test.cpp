// What the frames hold, as a property: seeded random streams of the 4.3 (mirror frames, ended by a jump or by a
// pause) and 6.1 (spinning) layouts with a correction of 16 channels, live (a scripted socket) or read from a
// capture file, damaged with datagrams that look valid: another layout's (which would start a frame if decoded as
// this one), more channels than the correction describes, fewer channels than the frame's, fault messages,
// silences at random azimuths (some of them filled with another sender's datagrams), another sender's datagrams
// between the LiDAR's, datagrams lost at a frame's end, repeated datagrams (the one before, or one of an earlier
// frame), a frame's last datagram arriving only after the next frame began (some from further back than the
// library remembers numbers), the LiDAR's counter starting again (with a silence before it, one after its first
// datagram, or none), a first datagram that does not decode, steps of the sensor's clock both ways and changes of
// the spin speed. Damage lands inside frames and at their starts (a frame's first datagram refused after its
// decode). Every datagram is numbered (the 4.3 ones flag their sequence numbers). A model of the stream, built here
// from what the test sent, says where each frame starts; every frame handed over must hold, point for point (ring,
// range, intensity), the model's frame less the datagrams counted under a reason, and each reason's count (and the
// counters told to have started again) must be exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korva/lidar/korva_lidar_sdk.h"
#include "korva/lidar/pcap_recorder.h"
#include "korva/lidar/sequence_order.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar::frame_content {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;
using Sdk = KorvaLidarSdk<Point>;

constexpr std::size_t kChannels = 16;  // of the correction and of the stream's datagrams
constexpr std::size_t kBlocks = 2;
constexpr std::uint8_t kUnitMm = 4;
constexpr std::uint16_t kMirrorSpacing = 12000;  // 4.3 mirror frames start at 0, 120 and 240 degrees
constexpr std::uint16_t kMarkerAt = 7625;        // a silence here after a mirror frame's start closes the frame
constexpr std::uint64_t kStartTimeUs = 1704164645000000;
constexpr std::uint32_t kRemembered = SequenceOrder::kRemembered;

enum class Layout { k4_3, k6_1 };
enum class Input { kLive, kCapture };

// One point as the test can read it back from any layout's computation.
struct ExpectedPoint {
  std::uint16_t ring;
  double range;  // metres
  std::uint8_t intensity;
};

// What a datagram says besides its blocks.
struct Stamp {
  std::uint32_t sequence = 0;
  std::int16_t spin = 600;  // revolutions per minute
  std::uint64_t time_us = kStartTimeUs;
};

// A datagram of the stream's layout with `lasers` channels and the given block azimuths; channel values made from
// `values`, so every datagram's points differ.
tp::Bytes Datagram(Layout layout, std::size_t lasers, const std::vector<std::uint16_t>& azimuths, std::size_t values,
                   const Stamp& stamp, std::vector<ExpectedPoint>* points) {
  tp::BlockPacketSpec spec;
  spec.lasers = lasers;
  spec.with_sequence = true;
  spec.sequence = stamp.sequence;
  spec.spin_speed = stamp.spin;
  spec.date = tp::EpochDate(stamp.time_us);
  spec.distance_unit_mm = kUnitMm;
  for (std::uint16_t azimuth : azimuths) {
    tp::BlockSpec block;
    block.azimuth = azimuth;
    for (std::size_t k = 0; k < lasers; ++k) {
      const auto distance = static_cast<std::uint16_t>(500 + (values * 37 + k * 11) % 20000);
      const auto reflectivity = static_cast<std::uint8_t>((values + 3 * k) % 256);
      block.channels.push_back({distance, reflectivity});
      if (points != nullptr) {
        points->push_back({static_cast<std::uint16_t>(k), distance * kUnitMm / 1000.0, reflectivity});
      }
    }
    spec.blocks.push_back(block);
  }
  return layout == Layout::k4_3 ? tp::Build4x(spec) : tp::Build6_1(spec);
}

// kForeign: another sender's datagrams (refused by the source); kRepeat: a copy of an earlier data datagram; kLate:
// a frame's last data datagram, sent after the next frame's first ones.
enum class Kind {
  kData,
  kOtherLayout,
  kBeyondCorrection,
  kMismatched,
  kFault,
  kSilence,
  kForeign,
  kRepeat,
  kLate,
};

struct Entry {
  Kind kind;
  tp::Bytes bytes;                      // empty for a silence and another sender's datagrams
  std::vector<std::uint16_t> azimuths;  // the blocks' (data, beyond the correction and mismatched)
  std::vector<ExpectedPoint> points;    // data only
  std::uint32_t sequence = 0;           // of the datagrams the layout decodes
  std::uint64_t foreign = 0;            // another sender's datagrams: kForeign, or a silence they fill
  bool restart = false;                 // the first datagram of a counter that started again
};

// The damage a seed's stream carried, summed over the seeds: each kind must have come up.
struct DamageSeen {
  std::uint64_t repeats = 0;
  std::uint64_t late = 0;
  std::uint64_t late_past_the_ring = 0;
  std::uint64_t restarts_told = 0;  // without a silence before them
  std::uint64_t restarts_after_silence = 0;
  std::uint64_t restarts_in_captures = 0;
  std::uint64_t silences_of_other_senders = 0;
  std::uint64_t other_senders_between = 0;
  std::uint64_t pauses_of_other_senders = 0;  // a 4.3 pause filled with another sender's datagrams
  std::uint64_t refused_frame_starts = 0;     // beyond the correction or of another point count
  std::uint64_t clock_steps_forward = 0;
  std::uint64_t clock_steps_back = 0;
  std::uint64_t spin_changes = 0;
  std::uint64_t undecodable_first = 0;
};

struct Stream {
  Layout layout;
  Input input;
  std::vector<Entry> entries;  // entries[0] chooses the layout
  std::size_t Count(Kind kind) const {
    std::size_t count = 0;
    for (const Entry& entry : entries) count += entry.kind == kind;
    return count;
  }
  std::uint64_t Foreign() const {
    std::uint64_t count = 0;
    for (const Entry& entry : entries) count += entry.foreign;
    return count;
  }
};

Stream RandomStream(std::mt19937& random, Input input, DamageSeen* seen) {
  std::uniform_int_distribution<int> percent(0, 99);
  const auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  Stream stream;
  stream.input = input;
  const bool live = input == Input::kLive;
  stream.layout = percent(random) < 50 ? Layout::k4_3 : Layout::k6_1;
  const Layout other = stream.layout == Layout::k4_3 ? Layout::k6_1 : Layout::k4_3;

  // The LiDAR's counter: from 1, from anywhere, or just before the 2^32 wrap; it never says 0 (unnumbered).
  const int numbering = percent(random);
  std::uint32_t counter = numbering < 50   ? 1u
                          : numbering < 80 ? static_cast<std::uint32_t>(uniform(1u << 20, 1u << 31))
                                           : static_cast<std::uint32_t>(0xFFFFFFFFu - uniform(0, 300));
  const auto next_number = [&] {
    const std::uint32_t number = counter++;
    if (counter == 0) counter = 1;
    return number;
  };
  std::size_t values = 0;
  // The sensor's time: where the frame's blocks lie on the turns swept at its spin, plus the clock's steps.
  std::int16_t spin = 600;
  std::uint64_t frame_time_us = kStartTimeUs;
  std::int64_t clock_step_us = 0;
  std::uint16_t frame_base = 0;
  const auto time_of = [&](std::uint16_t azimuth) {
    const std::uint64_t swept = (azimuth + 36000u - frame_base) % 36000u;
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(frame_time_us + swept * 100000u * 600u / spin / 36000u) + clock_step_us);
  };

  std::vector<std::size_t> data;  // positions of the data entries so far
  bool restart_pending = false;   // the next numbered datagram is the first of a counter that started again
  bool silence_after_first = false;
  const auto push = [&](Entry entry) { stream.entries.push_back(std::move(entry)); };
  const auto silence = [&] {
    Entry entry{Kind::kSilence, {}, {}, {}};
    if (live && percent(random) < 40) {
      entry.foreign = uniform(1, 6);
      ++seen->silences_of_other_senders;
    }
    push(std::move(entry));
  };
  const auto add = [&](Kind kind, Layout layout, std::size_t lasers, std::vector<std::uint16_t> azimuths) {
    Entry entry{kind, {}, azimuths, {}};
    const bool numbered = layout == stream.layout;  // another layout's number is never read
    entry.sequence = numbered ? next_number() : counter;
    if (numbered && restart_pending) {
      entry.restart = true;
      restart_pending = false;
    }
    const Stamp stamp{entry.sequence, spin, time_of(azimuths.front())};
    entry.bytes = Datagram(layout, lasers, azimuths, values++, stamp, kind == Kind::kData ? &entry.points : nullptr);
    if (kind == Kind::kData) data.push_back(stream.entries.size());
    const bool first_of_restart = entry.restart;
    push(std::move(entry));
    if (first_of_restart && silence_after_first) {
      silence_after_first = false;
      silence();
      data.clear();  // repeats come from after the silence, which starts the numbers afresh
    }
  };
  // Two datagrams of the same other point count in a row would be the LiDAR's new count: one comes between (a
  // silence between them that ends no frame leaves them in a row).
  const auto mismatched_allowed = [&] {
    for (auto it = stream.entries.rbegin(); it != stream.entries.rend(); ++it) {
      if (it->kind == Kind::kFault || it->kind == Kind::kForeign || it->kind == Kind::kSilence) continue;
      return it->kind != Kind::kMismatched;
    }
    return true;
  };

  Entry withheld{Kind::kLate, {}, {}, {}};  // a frame's last datagram, sent late (no bytes: none)
  std::size_t withheld_until = 0;           // sent after this many datagrams of the next frame
  std::size_t sent_since_withheld = 0;
  bool jump_past_the_ring = false;  // the next frame starts 2048 numbers after the withheld one
  const int frames = static_cast<int>(uniform(3, 6));
  // The counter starts again once in some streams: at a frame's start or inside it.
  const int restart_frame = percent(random) < 50 ? static_cast<int>(uniform(1, frames - 1)) : -1;
  const std::size_t restart_at = percent(random) < 50 ? 0 : uniform(1, 15);
  const int restart_silence = live ? percent(random) : 0;  // below 40: none, below 70: before it, else after its first
  const bool end_in_a_pause = live && stream.layout == Layout::k4_3 && percent(random) < 30;
  bool paused_before = false;
  for (int f = 0; f <= frames; ++f) {  // the last one only starts: it closes the frame before
    const bool last = f == frames;
    if (last && end_in_a_pause && paused_before) break;  // the pause alone ends the last frame
    const bool paused = stream.layout == Layout::k4_3 && percent(random) < 50;
    const std::size_t datagrams = last ? 1 : uniform(33, 40);
    frame_base = stream.layout == Layout::k4_3 ? static_cast<std::uint16_t>((f % 3) * kMirrorSpacing + 500) : 100;
    if (f > 0) {
      // A 4.3 mirror frame is a third of a turn, a 6.1 frame a turn, at the spin the frame before had.
      frame_time_us += (stream.layout == Layout::k4_3 ? 20000000u : 60000000u) / spin;
      if (percent(random) < 25) {
        const std::int16_t speeds[] = {300, 600, 1200};
        const std::int16_t next = speeds[uniform(0, 2)];
        seen->spin_changes += next != spin;
        spin = next;
      }
    }
    // A paused frame sweeps to the marker's azimuth, a jumping one 90 degrees (past it: a silence there closes
    // the frame early); steps stay below 10 degrees.
    const std::uint32_t span = paused ? kMarkerAt - 500 : 9000;
    const std::uint32_t blocks = static_cast<std::uint32_t>(datagrams * kBlocks);
    const std::size_t lost_at_end = paused && percent(random) < 40 ? static_cast<std::size_t>(uniform(1, 6)) : 0;
    for (std::size_t d = 0; d < datagrams; ++d) {
      std::vector<std::uint16_t> azimuths;
      for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::uint32_t n = static_cast<std::uint32_t>(d * kBlocks + b);
        azimuths.push_back(static_cast<std::uint16_t>(frame_base + (blocks > 1 ? span * n / (blocks - 1) : 0)));
      }
      if (f == 0 && d == 0) {
        add(Kind::kData, stream.layout, kChannels, azimuths);  // chooses the layout: decoded for its channels only
        if (percent(random) < 20) {
          // Its laser count does not fit its length: it chooses the layout but does not decode, so the next one
          // says what a correction must describe, and is used.
          stream.entries.back().bytes[tp::kLaserCountAt] = 200;
          ++seen->undecodable_first;
        }
        data.clear();
      }
      if (d + lost_at_end >= datagrams) {
        next_number();  // lost on the way
        continue;
      }
      if (f == restart_frame && d == restart_at) {
        // The counter starts again, far behind: what is withheld of the old numbers comes first.
        if (!withheld.bytes.empty()) {
          if (sent_since_withheld == 0) {
            withheld.kind = Kind::kData;
            data.push_back(stream.entries.size());
          }
          push(std::move(withheld));
          withheld = Entry{Kind::kLate, {}, {}, {}};
        }
        jump_past_the_ring = false;
        if (restart_silence >= 40 && restart_silence < 70) silence();
        silence_after_first = restart_silence >= 70;
        // Far behind the newest, where a LiDAR's counter starts: from a low number, or else far back.
        const std::uint32_t newest = counter - 1;
        counter = static_cast<std::uint32_t>(uniform(1, 100));
        if (newest - counter < 2 * kRemembered || newest - counter >= (1u << 31)) {
          counter = newest - static_cast<std::uint32_t>(uniform(1000000, 100000000));
        }
        if (counter == 0) counter = 1;
        restart_pending = true;
        data.clear();
        if (restart_silence < 40) {
          (live ? seen->restarts_told : seen->restarts_in_captures) += 1;
        } else {
          ++seen->restarts_after_silence;
        }
      }
      if (d == 0 && jump_past_the_ring) {
        // The withheld datagram's ring bit is this one's: it is late all the same, never a repeat.
        jump_past_the_ring = false;
        counter = withheld.sequence + 2 * kRemembered;
        if (counter == 0) counter = 1;
      }
      if (d == 0 && f > 0 && percent(random) < 25) {
        // The frame's first datagram is refused after its decode: it still starts the frame.
        const int start = percent(random);
        if (start < 45) {
          add(Kind::kBeyondCorrection, stream.layout, kChannels + 4, {azimuths.front()});
          ++seen->refused_frame_starts;
        } else if (start < 90 && mismatched_allowed()) {
          add(Kind::kMismatched, stream.layout, kChannels / 2, {azimuths.front(), azimuths.front()});
          ++seen->refused_frame_starts;
        } else {
          add(Kind::kOtherLayout, other, kChannels, {static_cast<std::uint16_t>((azimuths.front() + 18000) % 36000)});
        }
      }
      if (!last && percent(random) < 2) {
        // The sensor's clock steps (a time source locking): the azimuths go on unbroken.
        const bool forward = percent(random) < 50;
        clock_step_us += (forward ? 1 : -1) * static_cast<std::int64_t>(uniform(2000000, 30000000));
        (forward ? seen->clock_steps_forward : seen->clock_steps_back) += 1;
      }
      add(Kind::kData, stream.layout, kChannels, azimuths);
      ++sent_since_withheld;
      if (!withheld.bytes.empty() && d + 1 == withheld_until) {
        push(std::move(withheld));
        withheld = Entry{Kind::kLate, {}, {}, {}};
      }
      if (!last && f > 0 && d + 1 + lost_at_end == datagrams && f + 1 != restart_frame && percent(random) < 30) {
        // Its frame's last: sent after 1 to 3 datagrams of the next frame.
        if (!data.empty() && data.back() + 1 == stream.entries.size()) data.pop_back();
        withheld = std::move(stream.entries.back());
        stream.entries.pop_back();
        withheld.kind = Kind::kLate;
        withheld_until = static_cast<std::size_t>(uniform(1, 3));
        sent_since_withheld = 0;
        if (percent(random) < 40) {
          jump_past_the_ring = true;
          ++seen->late_past_the_ring;
        }
        continue;
      }
      if (last) continue;  // damage inside a frame, from its first datagram on
      const int damage = percent(random);
      const std::uint16_t here = azimuths.back();
      if (damage < 4) {
        add(Kind::kOtherLayout, other, kChannels, {static_cast<std::uint16_t>((here + 18000) % 36000)});
      } else if (damage < 8) {
        add(Kind::kBeyondCorrection, stream.layout, kChannels + 4, {here});
      } else if (damage < 11) {
        if (mismatched_allowed()) add(Kind::kMismatched, stream.layout, kChannels / 2, {here, here});
      } else if (damage < 14) {
        push({Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E), {}, {}});
      } else if (damage < 19) {
        if (live && withheld.bytes.empty()) {
          silence();
          data.clear();  // repeats come from after the silence, which starts the numbers afresh
        }
      } else if (damage < 25) {
        // The one just sent, or one of any frame before that the library's ring still remembers.
        std::size_t oldest = 0;
        while (oldest + 1 < data.size() &&
               counter - stream.entries[data[oldest]].sequence >= kRemembered - 2 * kBlocks) {
          ++oldest;
        }
        if (data.empty()) continue;
        const std::size_t pick = percent(random) < 50 ? data.back() : data[uniform(oldest, data.size() - 1)];
        Entry repeat = stream.entries[pick];
        repeat.kind = Kind::kRepeat;
        repeat.points.clear();
        repeat.restart = false;
        push(std::move(repeat));
      } else if (damage < 28 && live) {
        Entry foreign{Kind::kForeign, {}, {}, {}};
        foreign.foreign = uniform(1, 4);
        push(std::move(foreign));
        ++seen->other_senders_between;
      }
    }
    if (paused && !last && live) {
      silence();
      data.clear();
      seen->pauses_of_other_senders += stream.entries.back().foreign != 0;
    }
    paused_before = paused;
  }
  // Last, a fault message: once the loop counted it, it has taken every datagram before into its frame.
  push({Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E), {}, {}});
  return stream;
}

// The frames the stream holds, by the layouts' own rules: a 4.3 block more than 10 degrees from the one before
// starts a frame, and so does a live silence within 2 degrees of a mirror frame's start + 76.25 degrees (the block
// after it then compares with none); a 6.1 block more than 3 degrees below the one before starts a frame. Datagrams
// of another layout carry no azimuth; those beyond the correction or of another point count do, but no points.
// Sequence numbers, since the last live silence or the counter's start again: one taken before (among the last
// 1024 numbers) is a duplicate, one behind the newest taken otherwise is late; neither counts for a frame. The
// counter starting again without a silence before its first datagram is told once.
struct Model {
  std::vector<std::vector<ExpectedPoint>> frames;  // closed frames, in order
  std::vector<std::uint64_t> datagrams;            // of each closed frame
  std::uint64_t open_datagrams = 0;                // of the frame the stream leaves open
  std::uint64_t duplicates = 0;
  std::uint64_t late = 0;
  std::uint64_t restarts = 0;
};

Model ModelOf(const Stream& stream) {
  const bool live = stream.input == Input::kLive;
  Model model;
  std::vector<ExpectedPoint> frame;
  std::uint64_t frame_datagrams = 0;
  std::int32_t last = 0;  // 0: none to compare with
  std::set<std::uint32_t> taken;
  std::uint32_t newest = 0;
  bool silence_since_numbered = false;
  const auto close = [&] {
    model.frames.push_back(frame);
    model.datagrams.push_back(frame_datagrams);
    frame.clear();
    frame_datagrams = 0;
  };
  for (std::size_t i = 1; i < stream.entries.size(); ++i) {
    const Entry& entry = stream.entries[i];
    if (entry.kind == Kind::kSilence) {
      if (!live) continue;  // a capture has no silences
      taken.clear();        // the numbers start afresh
      silence_since_numbered = true;
      if (stream.layout != Layout::k4_3 || last == 0) continue;
      bool closes = false;
      for (int m = 0; m < 3; ++m) closes = closes || std::abs(m * kMirrorSpacing + kMarkerAt - last) < 200;
      if (closes) {
        close();
        last = 0;
      }
      continue;
    }
    if (entry.kind == Kind::kOtherLayout || entry.kind == Kind::kFault || entry.kind == Kind::kForeign) continue;
    if (entry.restart) {
      if (!silence_since_numbered) ++model.restarts;
      taken.clear();
    }
    silence_since_numbered = false;
    if (!taken.empty()) {
      const std::uint32_t behind = newest - entry.sequence;
      if (behind < (1u << 31)) {
        (behind < kRemembered && taken.count(entry.sequence) != 0 ? model.duplicates : model.late) += 1;
        continue;
      }
    }
    taken.insert(entry.sequence);
    newest = entry.sequence;
    bool starts = false;
    for (std::uint16_t azimuth : entry.azimuths) {
      if (stream.layout == Layout::k4_3) {
        starts = starts || (last != 0 && std::abs(azimuth - last) > 1000);
      } else {
        starts = starts || (azimuth < last && last - azimuth > 300);
      }
      last = azimuth;
    }
    if (starts) close();
    if (entry.kind != Kind::kData && entry.kind != Kind::kLate) continue;
    frame.insert(frame.end(), entry.points.begin(), entry.points.end());
    ++frame_datagrams;
  }
  model.open_datagrams = frame_datagrams;
  return model;
}

tp::Bytes CorrectionOf(Layout layout) {
  if (layout == Layout::k6_1) {
    std::vector<tp::AngleRow> rows;
    for (std::size_t id = 1; id <= kChannels; ++id) rows.push_back({static_cast<long long>(id), 0.5 * id, 0.1});
    const std::string text = tp::BuildAngleCorrectionCsv(rows);
    return tp::Bytes(text.begin(), text.end());
  }
  tp::MirrorCorrectionSpec mirror;
  mirror.channels = kChannels;
  mirror.mirror_frames = 3;
  mirror.start_frames = {0, 120 * 25600, 240 * 25600};
  mirror.end_frames = {110 * 25600, 230 * 25600, 350 * 25600};
  return tp::BuildMirrorCorrection(mirror);
}

// Scripts the stream for a live source: another sender's datagrams are refused by it, a silence is a wait that
// ran out or a millisecond and more of the script's clock in which only other senders sent.
void Script(const Stream& stream, tp::SourceScript& script) {
  for (std::size_t i = 1; i < stream.entries.size(); ++i) {
    const Entry& entry = stream.entries[i];
    if (entry.kind == Kind::kSilence && entry.foreign == 0) {
      script.Result(kReceiveTimeout);
    } else if (entry.kind == Kind::kSilence) {
      for (std::uint64_t k = 0; k < entry.foreign; ++k) {
        script.Foreign();
        script.Advance(kSilenceUs / 4);
      }
      script.Advance(kSilenceUs);
    } else if (entry.kind == Kind::kForeign) {
      script.Foreign(entry.foreign);
    } else {
      script.Datagram(entry.bytes);
    }
  }
}

// Writes the stream as a capture, then one more datagram whose record the end of the file cuts short.
std::string WriteCapture(const Stream& stream, const std::string& path) {
  PcapRecorder recorder(path);
  EXPECT_EQ(recorder.Start(), 0);
  for (const Entry& entry : stream.entries) {
    const tp::Bytes& bytes = entry.bytes;
    if (!bytes.empty()) recorder.Record(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 2368);
  }
  const tp::Bytes& cut = stream.entries[1].bytes;
  recorder.Record(cut.data(), static_cast<std::uint32_t>(cut.size()), 2368);
  recorder.Stop();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  return path;
}

struct HandedOver {
  std::mutex mutex;  // guards frames
  std::vector<std::vector<Point>> frames;
};

void RunSeed(std::uint32_t seed, Input input, const test_support::ScratchDir& scratch, DamageSeen* seen) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const Stream stream = RandomStream(random, input, seen);
  const Model model = ModelOf(stream);
  seen->repeats += stream.Count(Kind::kRepeat);
  seen->late += stream.Count(Kind::kLate);
  SCOPED_TRACE(stream.layout == Layout::k4_3 ? "4.3" : "6.1");

  auto script = std::make_shared<tp::SourceScript>();
  LidarOptions options = tp::ScriptedOptions(script);
  options.processors = 8;
  const tp::Bytes correction = CorrectionOf(stream.layout);
  const int thread_num = std::uniform_int_distribution<int>(0, 1)(random) == 1 ? 4 : 1;
  DriverSettings settings = tp::PipelineSettings(scratch.path(), thread_num);
  settings.input_settings.correction_file_path =
      scratch.Write("correction.dat", std::string(correction.begin(), correction.end()));
  settings.input_settings.correction_required = true;
  if (input == Input::kCapture) {
    // The library's own capture source on the file.
    settings.input_settings.pcap_path = WriteCapture(stream, scratch.File("stream.pcap"));
    options.make_source = nullptr;
    options.clock = nullptr;
  }
  Sdk sdk(std::move(options));
  HandedOver handed_over;
  sdk.SetPointCloudCallback([&](const LidarDecodedFrame<Point>& frame) {
    std::lock_guard<std::mutex> lock(handed_over.mutex);
    handed_over.frames.emplace_back(frame.points.get(), frame.points.get() + frame.points_num.load());
  });
  if (input == Input::kLive) {
    // All of it at once: Init takes what it needs to choose the layout (the first datagram, or more when that one
    // does not decode), the rest waits in the library's ring.
    script->Datagram(stream.entries[0].bytes);
    Script(stream, *script);
  }
  ASSERT_TRUE(sdk.Init(settings));
  ASSERT_TRUE(sdk.Start());
  std::size_t large = 0;
  std::size_t small = 0;
  for (const auto& frame : model.frames) (frame.size() > 1000 ? large : small) += !frame.empty();
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return sdk.frames_handed_over() == large && sdk.small_frames() == small &&
           sdk.fault_messages() == stream.Count(Kind::kFault);
  })) << sdk.frames_handed_over()
      << " of " << large << " frames handed over, " << sdk.small_frames() << " of " << small << " small ones; "
      << sdk.Ledger().DescribeLosses();
  sdk.Stop();

  // Point for point.
  std::lock_guard<std::mutex> lock(handed_over.mutex);
  std::size_t next = 0;
  std::uint64_t handed_over_datagrams = 0;
  std::uint64_t small_datagrams = 0;
  for (std::size_t f = 0; f < model.frames.size(); ++f) {
    const auto& expected = model.frames[f];
    if (expected.size() <= 1000) {
      small_datagrams += model.datagrams[f];
      continue;
    }
    handed_over_datagrams += model.datagrams[f];
    ASSERT_LT(next, handed_over.frames.size()) << "frame " << f;
    const std::vector<Point>& got = handed_over.frames[next++];
    ASSERT_EQ(got.size(), expected.size()) << "frame " << f;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const Point& p = got[k];
      const double range = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      ASSERT_EQ(p.ring, expected[k].ring) << "frame " << f << " point " << k;
      ASSERT_NEAR(range, expected[k].range, 1e-3) << "frame " << f << " point " << k;
      ASSERT_EQ(p.intensity, expected[k].intensity) << "frame " << f << " point " << k;
    }
  }
  EXPECT_EQ(next, handed_over.frames.size());

  // Each reason exactly.
  const DatagramLedger ledger = sdk.Ledger();
  std::uint64_t sent = input == Input::kCapture ? 1 : stream.Foreign();  // the record cut short
  for (const Entry& entry : stream.entries) sent += !entry.bytes.empty();
  EXPECT_EQ(ledger.Total(), sent) << ledger.DescribeLosses();
  EXPECT_EQ(ledger.layout_choice, 1u);
  EXPECT_EQ(ledger.foreign_sender, input == Input::kLive ? stream.Foreign() : 0u);
  EXPECT_EQ(ledger.cut_short, input == Input::kCapture ? 1u : 0u);
  EXPECT_EQ(ledger.handed_over, handed_over_datagrams);
  EXPECT_EQ(ledger.in_small_frames, small_datagrams);
  EXPECT_EQ(ledger.in_open_frame_at_stop, model.open_datagrams);
  EXPECT_EQ(ledger.other_layout, stream.Count(Kind::kOtherLayout));
  EXPECT_EQ(ledger.beyond_correction, stream.Count(Kind::kBeyondCorrection));
  EXPECT_EQ(ledger.mismatched, stream.Count(Kind::kMismatched));
  EXPECT_EQ(ledger.fault_messages, stream.Count(Kind::kFault));
  EXPECT_EQ(ledger.duplicate, model.duplicates);
  EXPECT_EQ(model.duplicates, stream.Count(Kind::kRepeat)) << "every repeat is of a datagram taken";
  EXPECT_EQ(ledger.late, model.late);
  EXPECT_EQ(model.late, stream.Count(Kind::kLate)) << "every late one comes after a datagram sent after it";
  EXPECT_EQ(ledger.refused_by_decode, 0u);
  EXPECT_EQ(ledger.in_frames_without_start, 0u);
  EXPECT_EQ(ledger.queued_at_stop, 0u);
  EXPECT_EQ(sdk.sequence_restarts(), model.restarts);
  EXPECT_EQ(sdk.frames_closed_at_a_turn(), 0u);
  EXPECT_EQ(sdk.point_count_changes(), 0u);
}

// Seeds beyond the sweep that once failed, kept: 91 (its stream put a datagram of another point count on each side
// of a silence that ends no frame: the LiDAR's new count, where the stream meant two odd ones).
constexpr std::uint32_t kLiveSeedsThatFailed[] = {91};

TEST(FrameContentTest, EveryFrameHoldsItsOwnDatagramsPointForPointAndEveryOtherIsCountedForItsReason) {
  test_support::ScratchDir scratch("korva_frame_content");
  DamageSeen seen;
  for (std::uint32_t seed = 1; seed <= 80 && !HasFailure(); ++seed) RunSeed(seed, Input::kLive, scratch, &seen);
  for (std::uint32_t seed : kLiveSeedsThatFailed) {
    if (!HasFailure()) RunSeed(seed, Input::kLive, scratch, &seen);
  }
  EXPECT_GT(seen.repeats, 0u);
  EXPECT_GT(seen.late, 0u);
  EXPECT_GT(seen.late_past_the_ring, 0u);
  EXPECT_GT(seen.restarts_told, 0u);
  EXPECT_GT(seen.restarts_after_silence, 0u);
  EXPECT_GT(seen.silences_of_other_senders, 0u);
  EXPECT_GT(seen.other_senders_between, 0u);
  EXPECT_GT(seen.pauses_of_other_senders, 0u);
  EXPECT_GT(seen.refused_frame_starts, 0u);
  EXPECT_GT(seen.clock_steps_forward, 0u);
  EXPECT_GT(seen.clock_steps_back, 0u);
  EXPECT_GT(seen.spin_changes, 0u);
  EXPECT_GT(seen.undecodable_first, 0u);
}

// The same streams read from a capture: no silences there, and the record the end of the file cuts is counted.
TEST(FrameContentTest, ACaptureHoldsTheSameFramesAndCountsItsCutRecord) {
  test_support::ScratchDir scratch("korva_frame_content");
  DamageSeen seen;
  for (std::uint32_t seed = 1; seed <= 30 && !HasFailure(); ++seed) RunSeed(seed, Input::kCapture, scratch, &seen);
  EXPECT_GT(seen.restarts_in_captures, 0u);
  EXPECT_GT(seen.late_past_the_ring, 0u);
  EXPECT_GT(seen.refused_frame_starts, 0u);
}

}  // namespace
}  // namespace korva::lidar::frame_content

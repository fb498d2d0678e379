/*
 * Drives PubWrapper through a fake skeleton and checks what reaches the event, in which state the
 * slots are and what is logged. In plain mode each Publish allocates a sample, has the data
 * wrapper fill it and sends it. In pool mode Init fills ten slots, the caller takes one with
 * GetSample, fills it and sends it with PublishRaw, and a background thread puts a new sample into
 * the emptied slot. Tests that look at a sent slot first close the fake event's gate, which blocks
 * that thread in Allocate. Fakes and log lines are then read back to confirm each step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ap-cm-wrapper/pub/PubWrapper.h"
#include "fake_com.h"
#include "test_support/wait_until.h"

namespace {

using ap::cm::SlotState;

// A fresh Frame has sequence 0 and no values. Tests that count from 1 use this to tell a new
// sample from a reused one.
struct Frame {
  std::uint32_t sequence = 0;
  std::vector<std::uint32_t> values;
};

// A type whose refilled samples are prepared (see the specialisation below).
struct PreparedFrame {
  std::vector<std::uint32_t> values;
};

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template, and it must come before the first use of the wrapper with
// PreparedFrame.
template <>
struct ap::cm::RefillPreparation<PreparedFrame> {
  static constexpr std::size_t kCapacity = 4096;
  // reserve changes the capacity and leaves the size at zero, so a prepared sample still looks
  // empty.
  static void Prepare(PreparedFrame& frame) { frame.values.reserve(kCapacity); }
};

namespace {

using test_support::WaitUntil;

constexpr const char* kFramePort = "prog/prog/FramePPort";

// Reads the kernel's count of this process's threads, word by word up to the "Threads:" key; -1 if
// the key is not found. Tests compare two readings and do not rely on the absolute number, as
// other threads may be running.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return -1;
}

template <typename T>
class CountingDataWrapper : public ap::cm::PubDataWrapper<T> {
 public:
  using typename ap::cm::PubDataWrapper<T>::Sample;
  void FillSample(Sample& sample) override {
    ASSERT_TRUE(sample);
    if constexpr (std::is_same_v<T, Frame>) {
      // Incremented before use, so the first sample gets sequence 1 and three values of 1,
      // distinct from an unfilled one.
      sample->sequence = ++fills;
      sample->values.assign(3, sample->sequence);
    } else {
      ++fills;
    }
  }
  std::uint32_t fills = 0;
};

// A provided port as a program writes one: publishes on the skeleton's second event.
template <typename T>
class Port : public ap::cm::PubWrapper<fake::Skeleton<T>, fake::SkeletonEvent<T>, T> {
  using Base = ap::cm::PubWrapper<fake::Skeleton<T>, fake::SkeletonEvent<T>, T>;

 public:
  // The base is constructed before data_, so at this point it may keep the address but not use the
  // object.
  explicit Port(std::string port = kFramePort) : Base(&data_, std::move(port), fake::TestLogger()) {}
  // Counts its calls, so that tests can show the wrapper asks for the event once and keeps it. It
  // returns the second event; other_event would receive the samples if the wrapper chose by
  // position.
  fake::SkeletonEvent<T>& GetEvent() override {
    ++get_event_calls;
    return this->GetSkeleton().event;
  }
  fake::Skeleton<T>& Skeleton() { return this->GetSkeleton(); }
  // Gives tests the same event without raising the counter.
  fake::SkeletonEvent<T>& Event() { return this->GetSkeleton().event; }

  std::atomic<int> get_event_calls{0};
  CountingDataWrapper<T> data_;
};

using FramePort = Port<Frame>;

TEST(PubWrapper, ConstructionAndInitLogTheirLinesAndOfferTheService) {
  fake::LogCapture log;
  FramePort port;
  // The line speaks of a created skeleton, but construction only stores the port: the test of
  // sends before Init finds no skeleton alive.
  ASSERT_EQ(log.With("Skeleton for: prog/prog/FramePPort created").size(), 1u);
  EXPECT_EQ(log.With("created")[0].function, "PubWrapper");
  EXPECT_EQ(log.With("created")[0].level, ara::log::LogLevel::kInfo);
  EXPECT_FALSE(port.IsInitialized());

  port.Init(false);
  const auto initializing = log.With("Initializing skeleton for: prog/prog/FramePPort");
  const auto initialized = log.With("Skeleton for: prog/prog/FramePPort initialized");
  ASSERT_EQ(initializing.size(), 1u);
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initializing[0].function, "Init");
  EXPECT_EQ(initialized[0].function, "Init");
  EXPECT_TRUE(port.IsInitialized());
  EXPECT_EQ(port.InitError(), "");
  EXPECT_EQ(port.Skeleton().record.port, kFramePort);
  EXPECT_EQ(port.Skeleton().record.mode, ara::com::MethodCallProcessingMode::kEvent);
  EXPECT_EQ(port.Skeleton().record.offers, 1);
}

TEST(PubWrapper, AFailedOfferIsAnErrorAndLeavesTheWrapperUninitialized) {
  // The offer result is static and shared by all Skeleton<Frame> objects. Restoring it in a
  // destructor also covers an early return from a failed ASSERT, which would otherwise make later
  // tests fail.
  struct RestoreOffer {
    ~RestoreOffer() { fake::Skeleton<Frame>::OfferResult() = ara::com::ComErrc::kOk; }
  } restore;
  fake::Skeleton<Frame>::OfferResult() = ara::com::ComErrc::kMiddlewareUnavailable;
  fake::LogCapture log;
  FramePort port;
  const int threads = ThreadCount();
  // Pool mode on purpose: it is the mode that starts a thread, so the thread count below can show
  // that a failed offer stops Init before that.
  port.Init(true);
  const auto failed = log.With("Offering the service failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, ara::log::LogLevel::kError);
  EXPECT_NE(failed[0].message.find("skeleton not initialized @ prog/prog/FramePPort"), std::string::npos);
  EXPECT_TRUE(log.With("Skeleton for: prog/prog/FramePPort initialized").empty());
  EXPECT_FALSE(port.IsInitialized());
  // No middleware of this process failed to start, so the reason is the error alone.
  EXPECT_EQ(port.InitError(), "middleware unavailable");
  EXPECT_EQ(ThreadCount(), threads) << "no refill thread after a failed offer";
}

TEST(PubWrapper, SendsBeforeInitAreRefusedWithOneErrorLine) {
  struct Case {
    const char* function;
    std::function<void(FramePort&)> send;
  };
  const std::vector<Case> cases = {
      {"Publish", [](FramePort& p) { p.Publish(); }},
      {"PublishChecked", [](FramePort& p) { p.PublishChecked(); }},
      {"PublishRaw", [](FramePort& p) { p.PublishRaw(0); }},
  };
  // Each entry point gets its own port and log, and must name itself in the error line, not a
  // shared helper.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    fake::LogCapture log;
    FramePort port;
    c.send(port);
    const auto errors = log.With("Skeleton must be initialized before it is used @ prog/prog/FramePPort");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, ara::log::LogLevel::kError);
    EXPECT_EQ(errors[0].function, c.function);
    EXPECT_EQ(port.data_.fills, 0u);
    EXPECT_EQ(port.GetSlotCount(), 0);
    EXPECT_EQ(port.FindFreeSample(), -1);
    // Also relies on earlier tests having destroyed their ports, as the registry covers the whole
    // process.
    EXPECT_EQ(fake::Skeleton<Frame>::Alive(), 0u);  // nothing was created, so nothing was sent
  }
}

TEST(PubWrapper, PlainModeSendsOneFreshFilledSamplePerPublishAndStartsNoThread) {
  FramePort port;
  const int threads_before = ThreadCount();
  port.Init(false);
  EXPECT_EQ(ThreadCount(), threads_before);
  EXPECT_EQ(port.GetSlotCount(), 0);
  EXPECT_EQ(port.FindFreeSample(), -1);
  // Init allocates nothing in this mode; the three allocations below belong to the three Publish
  // calls.
  EXPECT_EQ(port.Event().Allocations(), 0);

  port.Publish();
  port.Publish();
  port.Publish();
  EXPECT_EQ(port.Event().Allocations(), 3);
  const auto sent = port.Event().Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].sequence, i + 1);
    EXPECT_EQ(sent[i].values, std::vector<std::uint32_t>(3, i + 1));
  }
  // Three sends but one GetEvent call: the event is looked up once and reused.
  EXPECT_EQ(port.get_event_calls.load(), 1);
}

TEST(PubWrapper, PublishTellsWhetherTheSampleReachedSendWhateverSendReturned) {
  FramePort port;
  EXPECT_FALSE(port.Publish()) << "before Init nothing reaches Send";
  port.Init(false);
  EXPECT_TRUE(port.Publish());
  port.Event().SetSendResult(ara::com::ComErrc::kCommunicationFailure);
  // The event took the sample (and whatever it holds) even though it refused to send it.
  EXPECT_TRUE(port.Publish());
  EXPECT_EQ(port.Event().Sent().size(), 2u);
  // Of the three Publish calls the first is counted nowhere, the second as sent and the third as
  // failed. The event recorded two samples, which is the sum of both counters.
  EXPECT_EQ(port.SentSamples(), 1u);
  EXPECT_EQ(port.FailedSends(), 1u);
}

TEST(PubWrapper, PublishCheckedTellsARefusedSampleFromAnAcceptedOne) {
  using Result = FramePort::PublishResult;
  FramePort port;
  EXPECT_EQ(port.PublishChecked(), Result::kNotInitialized);
  port.Init(false);
  const struct {
    ara::com::ComErrc send;
    Result expected;
  } cases[] = {{ara::com::ComErrc::kOk, Result::kSent},
               {ara::com::ComErrc::kCommunicationFailure, Result::kRefused},
               {ara::com::ComErrc::kOk, Result::kSent}};
  for (const auto& c : cases) {
    port.Event().SetSendResult(c.send);
    EXPECT_EQ(port.PublishChecked(), c.expected);
  }
  EXPECT_EQ(port.Event().Sent().size(), 3u) << "a refused sample was handed to the event too";
  EXPECT_EQ(port.SentSamples(), 2u);
  EXPECT_EQ(port.FailedSends(), 1u);
}

class PoolMode : public ::testing::Test {
 protected:
  // Init returns with all ten slots filled, so tests can close the gate straight away without
  // holding up the initial allocations.
  void SetUp() override { port_.Init(true); }
  void TearDown() override { port_.Event().SetGate(true); }  // the refill thread must be able to finish

  FramePort port_;
};

TEST_F(PoolMode, InitAllocatesTenFreeSlots) {
  EXPECT_EQ(port_.GetSlotCount(), 10);
  EXPECT_EQ(port_.Event().Allocations(), 10);
  for (std::int32_t slot = 0; slot < 10; ++slot) {
    EXPECT_EQ(port_.GetSlotState(slot), SlotState::kFree) << slot;
  }
  EXPECT_EQ(port_.FindFreeSample(), 0);
  EXPECT_TRUE(port_.Event().Sent().empty());
}

TEST_F(PoolMode, SentSlotIsHandedBackWithAFreshSampleByTheRefillThread) {
  port_.Event().SetGate(false);  // holds the refill thread back while the sent state is looked at

  auto& sample = port_.GetSample(0);
  ASSERT_TRUE(sample);
  // GetSample itself marks the slot as in use; FindFreeSample only looks and reserves nothing, so
  // two calls in a row give the same slot.
  EXPECT_EQ(port_.GetSlotState(0), SlotState::kInUse);
  EXPECT_EQ(port_.FindFreeSample(), 1);
  sample->sequence = 77;
  sample->values = {1, 2, 3};
  // Noted before the send, because the slot gives its sample away. The comparison with the sent
  // address shows that the object was moved to the event and not copied.
  const Frame* sent_object = sample.get();

  port_.PublishRaw(0);
  EXPECT_EQ(port_.GetSlotState(0), SlotState::kSent);
  EXPECT_EQ(port_.FindFreeSample(), 1);
  ASSERT_EQ(port_.Event().Sent().size(), 1u);
  EXPECT_EQ(port_.Event().Sent()[0].sequence, 77u);
  EXPECT_EQ(port_.Event().Sent()[0].values, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(port_.Event().SentAddresses()[0], sent_object);
  EXPECT_EQ(port_.data_.fills, 0u);  // PublishRaw does not fill

  port_.Event().SetGate(true);
  ASSERT_TRUE(WaitUntil([this] { return port_.GetSlotState(0) == SlotState::kFree; }));
  // Ten from Init plus one for the refilled slot.
  EXPECT_EQ(port_.Event().Allocations(), 11);
  EXPECT_EQ(port_.FindFreeSample(), 0);
  auto& refilled = port_.GetSample(0);
  ASSERT_TRUE(refilled);
  // The sent sample carried 77 and three values, so zero and empty prove that a new object is in
  // the slot.
  EXPECT_EQ(refilled->sequence, 0u);
  EXPECT_TRUE(refilled->values.empty());
}

TEST_F(PoolMode, FindFreeSampleReturnsTheLowestFreeSlotOrMinusOne) {
  // With the gate closed slots 0 and 5 stay sent; a refill would make 0 the lowest free slot again
  // and upset the order 3, 7, -1.
  port_.Event().SetGate(false);
  for (std::int32_t slot = 0; slot < 10; ++slot) {
    if (slot != 3 && slot != 7) {
      port_.GetSample(slot);
    }
  }
  port_.PublishRaw(0);
  port_.PublishRaw(5);
  EXPECT_EQ(port_.FindFreeSample(), 3);
  port_.GetSample(3);
  EXPECT_EQ(port_.FindFreeSample(), 7);
  port_.GetSample(7);
  EXPECT_EQ(port_.FindFreeSample(), -1);  // every slot in use or sent
  EXPECT_EQ(port_.GetSlotState(0), SlotState::kSent);
  EXPECT_EQ(port_.GetSlotState(5), SlotState::kSent);
  EXPECT_EQ(port_.GetSlotState(4), SlotState::kInUse);
}

TEST_F(PoolMode, PublishRawOfASlotOutsideThePoolOrAlreadySentSendsNothing) {
  // Slot 2 has to stay sent for the third case. Once refilled it would hold a sample again and
  // could be sent.
  port_.Event().SetGate(false);
  port_.GetSample(2);
  port_.PublishRaw(2);
  ASSERT_EQ(port_.Event().Sent().size(), 1u);

  struct Case {
    std::int32_t slot;
    const char* message;
  };
  const std::vector<Case> cases = {
      {-1, "Invalid sample slot -1, nothing sent @ prog/prog/FramePPort"},
      {10, "Invalid sample slot 10, nothing sent @ prog/prog/FramePPort"},
      {2, "Sample slot 2 already sent, nothing sent @ prog/prog/FramePPort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    fake::LogCapture log;
    port_.PublishRaw(c.slot);
    const auto errors = log.With(c.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, ara::log::LogLevel::kError);
    EXPECT_EQ(errors[0].function, "PublishRaw");
  }
  EXPECT_EQ(port_.Event().Sent().size(), 1u);
  // The wrapper turns the call down itself; an empty sample never gets as far as the event.
  EXPECT_EQ(port_.Event().EmptySends(), 0);
  for (std::int32_t slot = 0; slot < 10; ++slot) {
    EXPECT_EQ(port_.GetSlotState(slot), slot == 2 ? SlotState::kSent : SlotState::kFree) << slot;
  }
}

TEST_F(PoolMode, SecondInitIsRefused) {
  // Created after the fixture's Init, so the lines of that first, accepted call are not in this
  // capture.
  fake::LogCapture log;
  fake::Skeleton<Frame>* first = &port_.Skeleton();
  port_.Init(true);
  // A different mode makes no difference: the pool keeps its ten slots and is not switched off.
  port_.Init(false);
  const auto errors = log.With("Skeleton already initialized, Init ignored @ prog/prog/FramePPort");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].function, "Init");
  EXPECT_TRUE(log.With("Initializing skeleton").empty());
  EXPECT_EQ(&port_.Skeleton(), first);
  EXPECT_EQ(fake::Skeleton<Frame>::Alive(), 1u);
  EXPECT_EQ(port_.Event().Allocations(), 10);
  EXPECT_EQ(port_.GetSlotCount(), 10);
}

using PoolModeDeathTest = PoolMode;

TEST_F(PoolModeDeathTest, GetSampleOfASlotOutsideThePoolAsserts) {
  // The refill thread is already running here, and forking a process with several threads is
  // risky. The threadsafe style starts the test binary afresh for the child, which runs the test
  // again up to the EXPECT_DEATH line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(port_.GetSample(-1), "slot outside the pool");
  EXPECT_DEATH(port_.GetSample(10), "slot outside the pool");
}

TEST_F(PoolModeDeathTest, GetSampleOfASentSlotAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Applies in the child as well, since it repeats these steps; the slot must still be empty when
  // GetSample is called.
  port_.Event().SetGate(false);
  port_.GetSample(4);
  port_.PublishRaw(4);
  EXPECT_DEATH(port_.GetSample(4), "not refilled yet");
}

// The publishing loop of a LiDAR server: take a free slot, check it holds a fresh sample, fill, send.
TEST(PubWrapper, PoolHandOverKeepsEverySampleIntactAcrossManyFrames) {
  FramePort port;
  port.Init(true);
  // 300 frames over ten slots use each slot about thirty times on average, so refilled samples are
  // the normal case here.
  constexpr std::uint32_t kFrames = 300;
  for (std::uint32_t frame = 1; frame <= kFrames; ++frame) {
    std::int32_t slot = -1;
    // The publisher can outrun the refill thread and find no free slot, so it waits for one. The
    // lambda also stores the slot it found.
    ASSERT_TRUE(WaitUntil([&] { return (slot = port.FindFreeSample()) >= 0; }));
    auto& sample = port.GetSample(slot);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->sequence, 0u) << "slot " << slot << " handed out with an old sample";
    ASSERT_TRUE(sample->values.empty());
    sample->sequence = frame;
    // The number of values runs from 0 to 16 and changes with every frame: frame 17 has none,
    // frame 18 has one. A sample mixed up with another would differ in length as well as in
    // content.
    sample->values.assign(frame % 17, frame);
    port.PublishRaw(slot);
  }
  const auto sent = port.Event().Sent();
  ASSERT_EQ(sent.size(), kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    // One thread publishes, so the samples arrive in frame order whichever slots they used.
    EXPECT_EQ(sent[i].sequence, i + 1);
    EXPECT_EQ(sent[i].values, std::vector<std::uint32_t>((i + 1) % 17, i + 1));
  }
  EXPECT_EQ(port.get_event_calls.load(), 1);  // the refill thread uses the event cached by Init
}

TEST(PubWrapper, DestroyingAPoolModeWrapperStopsItsRefillThread) {
  // Repeated because the moment at which destruction meets the refill thread varies from round to
  // round.
  for (int round = 0; round < 20; ++round) {
    auto port = std::make_unique<FramePort>();
    port->Init(true);
    for (std::int32_t slot = 0; slot < 10; ++slot) {
      port->GetSample(slot);
      port->PublishRaw(slot);  // leaves work for the refill thread while the wrapper goes
    }
    // The thread allocates from the skeleton's event, so it has to end before the skeleton is
    // destroyed. A destructor that waited for it in vain would hang here.
    port.reset();
  }
  EXPECT_EQ(fake::Skeleton<Frame>::Alive(), 0u);
}

TEST(PubWrapper, RefilledSamplesArePreparedAndInitialOnesAreNot) {
  Port<PreparedFrame> port;
  port.Init(true);
  for (std::int32_t slot = 0; slot < 10; ++slot) {
    // The samples from Init have not been through Prepare. This loop also takes all ten slots, so
    // slot 6 can only become free through a refill.
    EXPECT_EQ(port.GetSample(slot)->values.capacity(), 0u) << slot;
  }
  port.PublishRaw(6);
  ASSERT_TRUE(WaitUntil([&] { return port.GetSlotState(6) == SlotState::kFree; }));
  const auto& refilled = port.GetSample(6);
  // At least, not exactly: reserve may provide more than it was asked for.
  EXPECT_GE(refilled->values.capacity(), ap::cm::RefillPreparation<PreparedFrame>::kCapacity);
  EXPECT_TRUE(refilled->values.empty());
}

}  // namespace

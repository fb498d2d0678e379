// The raw-data plane on the buffer HAL: a sent sample's buffer travels beside its fields and goes back to its
// pool; the receiver gets the bytes in a block of its own pool, or a null handle that is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "field_codec/mbuf_plane.h"
#include "field_codec/serialize.h"
#include "hal/hal_buff.h"
#include "hal/hal_buff_test.h"
#include "hal/hal_mbuf.h"
#include "plat/mbuf_receive.h"
#include "types/cam2cam_perception.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class MbufPlane : public testing::Test {
 protected:
  void SetUp() override {
    hal_test::Reset();
    const HalBuffCfg cfg{};
    ASSERT_EQ(halBuffInit(&cfg), HAL_OK);
    // One receive block is enough to test exhaustion: taking it empties the pool.
    send_pool_ = Pool(64, 2);
    receive_pool_ = Pool(64, 1);
  }
  void TearDown() override {
    // The plane hooks keep the receive pool in a process-wide variable, so it is cleared before
    // the reset; otherwise a later test could receive into this test's pool.
    plat::PlatMbufReceiveInto(nullptr);
    hal_test::Reset();
  }

  static HalBuffPoolHandle Pool(std::uint32_t size, std::uint32_t count) {
    HalBuffPoolAttr attr{};
    attr.blkSize = size;
    attr.blkNum = count;
    attr.align = 32;
    HalBuffPoolHandle pool = nullptr;
    EXPECT_EQ(halBuffCreatePool(&attr, &pool), HAL_OK);
    return pool;
  }
  // A frame whose buffer of the send pool holds `payload`.
  perception::Cam2CamPerceptionStruct Frame(const Bytes& payload) {
    // The frame carries a block taken from the send pool. Nothing here returns it, so each test
    // hands it back with ReleaseRawData, or the pool runs dry after two frames.
    perception::Cam2CamPerceptionStruct frame;
    frame.dataLength = static_cast<std::int32_t>(payload.size());
    EXPECT_EQ(halMbufAllocByPool(send_pool_, &frame.rawData), HAL_OK);
    void* data = nullptr;
    std::uint64_t capacity = 0;
    EXPECT_EQ(halMbufGetDataPtr(frame.rawData, &data, &capacity), HAL_OK);
    // The payload must fit the 64 bytes of a send block. The length is set separately, because a
    // block just taken has length 0 and would be sent as empty.
    std::memcpy(data, payload.data(), payload.size());
    EXPECT_EQ(halMbufSetDataLen(frame.rawData, payload.size()), HAL_OK);
    return frame;
  }
  // Copies the valid bytes, up to the set length and not the capacity, so the result stays usable
  // after the block is returned.
  static Bytes Contents(Mbuf* buffer) {
    void* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t length = 0;
    EXPECT_EQ(halMbufGetDataPtr(buffer, &data, &capacity), HAL_OK);
    EXPECT_EQ(halMbufGetDataLen(buffer, &length), HAL_OK);
    const auto* first = static_cast<const std::uint8_t*>(data);
    return Bytes(first, first + length);
  }

  HalBuffPoolHandle send_pool_ = nullptr;
  HalBuffPoolHandle receive_pool_ = nullptr;
};

TEST_F(MbufPlane, TheBufferTravelsBesideTheFieldsAndLandsInTheReceiversPool) {
  // Has to come before the decoding: the receive hook loads the pool at the moment the bytes
  // arrive.
  plat::PlatMbufReceiveInto(receive_pool_);
  perception::Cam2CamPerceptionStruct frame = Frame({1, 2, 3, 4, 5});
  // The wire holds a copy of the buffer's bytes, which is why the buffer can go back to its pool
  // before the receiver decodes.
  const Bytes wire = fields::Serialize(frame);
  fields::ReleaseRawData(frame);  // what the event does after the send
  EXPECT_EQ(frame.rawData, nullptr);
  EXPECT_EQ(hal_test::FreeBlocks(send_pool_), 2) << "the sent buffer is back in its pool";

  perception::Cam2CamPerceptionStruct received;
  ASSERT_EQ(fields::DeserializeFrom(wire.data(), wire.size(), received), fields::DecodeStatus::kOk);
  ASSERT_NE(received.rawData, nullptr);
  EXPECT_EQ(Contents(received.rawData), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(hal_test::FreeBlocks(receive_pool_), 0);
  // The received block belongs to whoever holds the sample and stays taken until it is freed.
  EXPECT_EQ(halMbufFree(received.rawData), HAL_OK);
  EXPECT_EQ(hal_test::FreeBlocks(receive_pool_), 1);
}

TEST_F(MbufPlane, WithoutARoomyBlockOfItsOwnTheReceiverGetsANullHandleAndTheLossIsCounted) {
  // Both wires are made before any receive pool is chosen, and their frames are released at once,
  // so the cases below depend on the receiver alone.
  const Bytes wire_small = [&] {
    perception::Cam2CamPerceptionStruct frame = Frame({7, 8});
    Bytes wire = fields::Serialize(frame);
    fields::ReleaseRawData(frame);
    return wire;
  }();
  const Bytes wire_large = [&] {
    // 64 bytes of value 9: they just fill a send block but are twice what a block of tiny_pool
    // holds.
    perception::Cam2CamPerceptionStruct frame = Frame(Bytes(64, 9));
    Bytes wire = fields::Serialize(frame);
    fields::ReleaseRawData(frame);
    return wire;
  }();
  const HalBuffPoolHandle tiny_pool = Pool(32, 1);
  struct Case {
    const char* name;
    HalBuffPoolHandle pool;
    const Bytes* wire;
    bool take_block_first;
  };
  // The cases fail at different depths of the receive hook: before any HAL call, at the
  // allocation, and after it, where 64 bytes do not fit in 32. Only in the last has the hook taken
  // a block that it must give back.
  const Case cases[] = {
      {"no receive pool", nullptr, &wire_small, false},
      {"pool exhausted", receive_pool_, &wire_small, true},
      {"more bytes than a block", tiny_pool, &wire_large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::PlatMbufReceiveInto(c.pool);
    Mbuf* taken = nullptr;
    if (c.take_block_first) {
      // Takes the pool's only block, so the receive hook finds none.
      ASSERT_EQ(halMbufAllocByPool(c.pool, &taken), HAL_OK);
    }
    // The counter is process-wide and runs on from case to case, so the difference is checked and
    // not the value.
    const std::uint64_t failures = plat::PlatMbufReceiveFailures();
    perception::Cam2CamPerceptionStruct received;
    // Losing the raw data does not fail the decoding: the status stays kOk, and only the null
    // handle and the counter tell of the loss.
    EXPECT_EQ(fields::DeserializeFrom(c.wire->data(), c.wire->size(), received), fields::DecodeStatus::kOk);
    EXPECT_EQ(received.rawData, nullptr);
    EXPECT_EQ(plat::PlatMbufReceiveFailures(), failures + 1);
    if (taken != nullptr) {
      EXPECT_EQ(halMbufFree(taken), HAL_OK);
    }
    if (c.pool != nullptr) {
      // Both pools in the table have one block, so 1 means that all of it is back, the block taken
      // above included.
      EXPECT_EQ(hal_test::FreeBlocks(c.pool), 1) << "no block stays taken";
    }
  }
}

// Each raw buffer is viewed once per sample: a view that fails refuses the sample (nothing to write, the
// thread's count and the HAL's result say why), and a HAL call failing after the view changes nothing written.
TEST_F(MbufPlane, ASamplesBufferIsViewedOnceAndAViewThatFailsRefusesTheSample) {
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    hal_test::HalCall call;
    int after;  // HAL calls of that kind that go their normal way first
    bool readable;
  };
  // The third case lets one halMbufGetDataPtr call through, the view made by the Serialization,
  // and refuses the views made by the later Serialize and SerializeInto.
  const Case cases[] = {
      {"data pointer refused", hal_test::HalCall::kGetDataPtr, 0, false},
      {"data length refused", hal_test::HalCall::kGetDataLen, 0, false},
      {"the HAL refuses every view after the first", hal_test::HalCall::kGetDataPtr, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    perception::Cam2CamPerceptionStruct frame = Frame(payload);
    const mbuf_plane::ViewFailures before = mbuf_plane::ThreadViewFailures();
    // Armed after Frame, which itself calls halMbufGetDataPtr. The 100 failures outlast the calls
    // that follow, and the code has to come back as last_result.
    hal_test::FailNext(c.call, 100, 0x2A5, c.after);
    const fields::Serialization<perception::Cam2CamPerceptionStruct> serialization(frame);
    // The 16 extra bytes are a guard zone; the first of them is checked below to be still 0xEE.
    std::vector<std::uint8_t> out(serialization.Size() + 16, 0xEE);
    const bool written = serialization.WriteInto(out.data(), serialization.Size());
    // Read before the two calls below, whose failed views would add to the same count of this
    // thread.
    const mbuf_plane::ViewFailures after = mbuf_plane::ThreadViewFailures();  // of the Serialization's view
    const bool serialized = !fields::Serialize(frame).empty();
    const bool serialized_into = fields::SerializeInto(frame, out.data(), serialization.Size());
    // Zero times drops the failures left over, so the next round's Frame can fill its buffer.
    hal_test::FailNext(c.call, 0);
    EXPECT_EQ(serialization.Readable(), c.readable);
    // Each views the buffer anew, while the HAL refuses it.
    EXPECT_FALSE(serialized);
    EXPECT_FALSE(serialized_into);
    EXPECT_EQ(written, c.readable);
    EXPECT_EQ(out[serialization.Size()], 0xEE) << "nothing written past the size";
    if (c.readable) {
      EXPECT_EQ(after.count, before.count);
      // Cuts off the guard zone, since the comparison below covers the vector's size too.
      out.resize(serialization.Size());
      // Builds the expected bytes by hand. The copy without a buffer serializes to the fields and
      // an 8-byte length of zero; that length is cut off and replaced by the real one, 7, and the
      // 7 payload bytes, 15 bytes in all. Clearing the handle in the copy leaves the frame's own
      // for the release.
      perception::Cam2CamPerceptionStruct check = frame;
      check.rawData = nullptr;
      Bytes fields_only = fields::Serialize(check);  // the fields, then an empty block
      fields_only.resize(fields_only.size() - sizeof(std::uint64_t));
      Bytes expected = fields_only;
      const std::uint64_t length = payload.size();
      const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&length);
      expected.insert(expected.end(), length_bytes, length_bytes + sizeof(length));
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(out, expected);
    } else {
      // Exactly one more: the Serialization viewed the buffer once, and WriteInto did not try
      // again.
      EXPECT_EQ(after.count, before.count + 1);
      EXPECT_EQ(after.last_result, 0x2A5);
    }
    fields::ReleaseRawData(frame);
    EXPECT_EQ(hal_test::FreeBlocks(send_pool_), 2) << "the refused sample's buffer is back in its pool";
  }
}

TEST_F(MbufPlane, ASentBufferThatDoesNotGoBackIsCountedForItsPool) {
  EXPECT_EQ(plat::PlatMbufFailedReturns(send_pool_).count, 0u);
  for (int i = 0; i < 2; ++i) {
    perception::Cam2CamPerceptionStruct frame = Frame({9});
    // The rounds fail with 0x2B0 and then 0x2B1, so the pool's record must show two failures and
    // the later code.
    hal_test::FailNext(hal_test::HalCall::kFree, 1, 0x2B0 + i);
    fields::ReleaseRawData(frame);
    // The handle is cleared although the return failed, so the sample cannot return the buffer a
    // second time.
    EXPECT_EQ(frame.rawData, nullptr);
  }
  const plat::FailedReturns failed = plat::PlatMbufFailedReturns(send_pool_);
  EXPECT_EQ(failed.count, 2u);
  EXPECT_EQ(failed.last_result, 0x2B1);
  EXPECT_EQ(hal_test::FreeBlocks(send_pool_), 0) << "both blocks stay taken";
  EXPECT_EQ(plat::PlatMbufFailedReturns(receive_pool_).count, 0u) << "counted for the buffer's own pool only";
  EXPECT_EQ(plat::PlatMbufFailedReturns(nullptr).count, 0u);
}

}  // namespace

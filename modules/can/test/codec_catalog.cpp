/*
 * Builds the table of messages by expanding the two message lists, which call the macros below
 * once per entry. An entry becomes a lambda that is run on the spot and returns a MessageInfo,
 * whose function pointers cast the untyped pointer back to that message's raw structure. Callers
 * therefore have to pass storage that holds the structure of the same message. Operations that a
 * message or signal lacks are stored as nullptr, and callers test for that before the call.
 */
#include "codec_catalog.h"

namespace can::test {
namespace {

// Expands inside the lambda of CAN_MESSAGE_INFO_ and needs its names msg and RawStruct. The inner
// lambdas capture nothing, so they convert to plain function pointers. The cast to Raw cuts the
// value: with an 8-bit Raw, setting 0x1FF stores 0xFF.
#define CAN_SIGNAL_INFO_(signal, ...)                                                                                 \
  SignalInfo{#signal,                                                                                                 \
             msg::signal::kDef,                                                                                       \
             8 * sizeof(msg::signal::Raw),                                                                            \
             [](const void* r) -> std::uint32_t { return static_cast<const RawStruct*>(r)->signal; },                 \
             [](void* r, std::uint32_t v) { static_cast<RawStruct*>(r)->signal = static_cast<msg::signal::Raw>(v); }, \
             [](std::uint32_t v) -> double { return msg::signal::DecodeSignal(static_cast<msg::signal::Raw>(v)); },   \
             [](double p) -> std::uint32_t { return msg::signal::EncodeSignal(p); },                                  \
             [](std::uint32_t v) { return msg::signal::IsSignalInRange(static_cast<msg::signal::Raw>(v)); }},
// Form for signals without encoding and range check. The raw value is cut to 8 bits before
// decoding.
#define CAN_RAW_SIGNAL_INFO_(signal, ...)                                                                             \
  SignalInfo{#signal,                                                                                                 \
             msg::signal::kDef,                                                                                       \
             8 * sizeof(msg::signal::Raw),                                                                            \
             [](const void* r) -> std::uint32_t { return static_cast<const RawStruct*>(r)->signal; },                 \
             [](void* r, std::uint32_t v) { static_cast<RawStruct*>(r)->signal = static_cast<msg::signal::Raw>(v); }, \
             [](std::uint32_t v) -> double { return msg::signal::DecodeSignal(static_cast<std::uint8_t>(v)); },       \
             nullptr,                                                                                                 \
             nullptr},

// The ops word of a list entry is pasted into these names, so PACK_UNPACK selects
// CAN_CLEAR_OF_PACK_UNPACK_ and CAN_PACK_OF_PACK_UNPACK_. A new ops word needs a macro in both
// families, or the pasted name stays undefined and the table does not compile.
#define CAN_CLEAR_OF_CLEAR_PACK_UNPACK_ [](void* r) { return ClearFrame(static_cast<RawStruct*>(r)); }
#define CAN_CLEAR_OF_PACK_UNPACK_ nullptr
#define CAN_CLEAR_OF_UNPACK_ONLY_ nullptr
#define CAN_PACK_LAMBDA_ \
  [](std::uint8_t* d, const void* r, std::size_t n) { return PackFrame(d, *static_cast<const RawStruct*>(r), n); }
#define CAN_PACK_OF_CLEAR_PACK_UNPACK_ CAN_PACK_LAMBDA_
#define CAN_PACK_OF_PACK_UNPACK_ CAN_PACK_LAMBDA_
#define CAN_PACK_OF_UNPACK_ONLY_ nullptr

// The lambda gives each entry its own scope, so msg and RawStruct can be declared anew for every
// message. The static_assert stops the build when a raw structure outgrows the 64 bytes of
// RawBuffer.
#define CAN_MESSAGE_INFO_(Name, name, id, ops, SIGNALS, received)                                                      \
  [] {                                                                                                                 \
    namespace msg = ::can::name;                                                                                       \
    using RawStruct = ::can::name##_t;                                                                                 \
    static_assert(sizeof(RawStruct) <= sizeof(RawBuffer::bytes), #Name ": raw structure too large");                   \
    return MessageInfo{                                                                                                \
        #Name,                                                                                                         \
        id,                                                                                                            \
        msg::kFrameOps,                                                                                                \
        received,                                                                                                      \
        sizeof(RawStruct),                                                                                             \
        {SIGNALS(CAN_SIGNAL_INFO_, CAN_RAW_SIGNAL_INFO_)},                                                             \
        CAN_CLEAR_OF_##ops##_,                                                                                         \
        CAN_PACK_OF_##ops##_,                                                                                          \
        [](void* r, const std::uint8_t* s, std::size_t n) { return UnpackFrame(*static_cast<RawStruct*>(r), s, n); }}; \
  }(),
// Adds the received flag as the sixth argument, after the five that a list entry supplies.
#define CAN_SENT_INFO_(...) CAN_MESSAGE_INFO_(__VA_ARGS__, false)
#define CAN_RECEIVED_INFO_(...) CAN_MESSAGE_INFO_(__VA_ARGS__, true)

}  // namespace

const std::vector<MessageInfo>& Catalog() {
  // Built on the first call and kept until the program ends, so references into it stay valid.
  // Entries bring their own trailing comma, which is why nothing separates the two lists.
  static const std::vector<MessageInfo> catalog{CAN_SENT_MESSAGES(CAN_SENT_INFO_)
                                                    CAN_RECEIVED_MESSAGES(CAN_RECEIVED_INFO_)};
  return catalog;
}

}  // namespace can::test

#include "viz_required.h"

#include <cstdio>
#include <type_traits>

#include "bounds_checked.h"
#include "can/SignalsToSWCs_Type.h"
#include "console_lines/line_queue.h"
#include "viz_publish.h"

namespace viz {

void VIZ_SubDataWrapper::OnData(Sample sample) {
  if (!sample) {
    return;
  }
  can::SignalsToSWCs_Type message;
  console::Printf(console::Out(), "%zu  -  %zu\n", sizeof(CAN2SWC), sizeof(can::SignalsToSWCs_Type));
  // Same members, types, order and alignment (pinned in the message header): the record's bytes are a message.
  static_assert(std::is_trivially_copyable_v<can::SignalsToSWCs_Type> && std::is_trivially_copyable_v<CAN2SWC>);
  if (memcpy_s(static_cast<void*>(&message), sizeof message, &*sample, sizeof(CAN2SWC)) != 0) {
    PrintKitError("Failed to copy the received record into the message.");
    return;
  }
  if (publisher_ == nullptr) {
    PrintKitError("Cannot send the message because mviz::Publisher is not initialized.");
    return;
  }
  PublishMessage(*publisher_, message);
}

}  // namespace viz

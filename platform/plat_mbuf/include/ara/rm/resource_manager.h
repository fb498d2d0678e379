// Resource manager of the platform: registration of a process that uses media buffers.
#pragma once

namespace ara::rm {

// True when the process is registered (always, unless a test forces a failure). Thread-safe.
bool RegisterMediaResource();

}  // namespace ara::rm

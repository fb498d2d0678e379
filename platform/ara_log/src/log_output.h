// Internal: the shared output path of all loggers.
#pragma once

#include <string>

#include "ara/log/common.h"

namespace ara::log {
class Logger;
namespace detail {
LogLevel ApplicationLevel() noexcept;
void Emit(const Logger& logger, LogLevel level, const char* file, const char* function, int line,
          const std::string& message) noexcept;
}  // namespace detail
}  // namespace ara::log

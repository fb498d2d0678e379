// String aliases of the adaptive platform's core types.
#pragma once

#include <string>
#include <string_view>

namespace ara::core {
using StringView = std::string_view;
using String = std::string;
}  // namespace ara::core

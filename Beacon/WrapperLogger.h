// Lets a wrapper SDK log through the SDK's logger with its own tag.
#pragma once

#include <string_view>

#include "Beacon/Logger.h"

namespace beacon {

class WrapperLogger {
 public:
  static void wrapperLog(MessageProvider message, std::string_view tag, LogLevel level);
};

}  // namespace beacon

/*
 * Forwards a wrapper SDK's message to the shared logger under the caller's tag and level.
 */
#include "Beacon/WrapperLogger.h"

namespace beacon {

void WrapperLogger::wrapperLog(MessageProvider message, std::string_view tag, LogLevel level) {
  Logger::logMessage(std::move(message), level, tag, __FILE__,
                     "+[BKBCWrapperLogger BKBCWrapperLog:tag:level:]", 10);
}

}  // namespace beacon

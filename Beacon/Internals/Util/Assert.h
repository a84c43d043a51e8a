// Internal-consistency checks. A failed check is logged at ASSERT with its description, then an
// installed assertion handler is called (tests record failures this way). Without one, debug
// builds abort and release builds go on.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Beacon/Logger.h"

namespace beacon {

using AssertionHandler =
    std::function<void(std::string_view description, std::string_view file, std::uint32_t line)>;

// Installs a handler; an empty one restores the default. Returns the previous handler.
AssertionHandler setAssertionHandler(AssertionHandler handler);

// Logs the failure, then calls the handler or, in a debug build without one, aborts.
void assertionFailed(std::string_view tag, std::string_view description, std::string_view file,
                     std::string_view function, std::uint32_t line);

}  // namespace beacon

#define BK_ASSERT(tag, condition, description)                                       \
  do {                                                                               \
    if (!(condition)) {                                                              \
      ::beacon::assertionFailed((tag), (description), __FILE__,                      \
                                ::beacon::detail::functionName(__PRETTY_FUNCTION__), \
                                static_cast<std::uint32_t>(__LINE__));               \
    }                                                                                \
  } while (0)

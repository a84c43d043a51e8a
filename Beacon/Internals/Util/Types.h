// Small types shared by the whole SDK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace beacon {

using Bytes = std::vector<std::uint8_t>;

// The SDK's error domain and codes, as handed to completion callbacks.
inline constexpr const char* kErrorDomain = "com.glowmark.beacon.ErrorDomain";

struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace beacon

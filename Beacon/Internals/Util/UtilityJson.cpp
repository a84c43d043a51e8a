// Utility: JSON pretty-printed for logs.
#include <exception>
#include <nlohmann/json.hpp>

#include "Beacon/Internals/Util/Utility.h"

namespace beacon {

std::string Utility::prettyPrintJson(std::string_view data) {
  auto parsed = nlohmann::ordered_json::parse(data, nullptr, false);
  if (parsed.is_discarded()) return std::string(data);
  try {
    // Invalid UTF-8 inside strings is replaced rather than failing the whole text.
    return parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(data);
  }
}

std::string Utility::prettyPrintJson(std::span<const std::uint8_t> data) {
  return prettyPrintJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace beacon

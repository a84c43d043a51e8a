// What a monitor says about itself in its EDID: identity, name and, from the HDR static metadata
// of a CTA-861 extension, the luminance it was made for. The parser reads untrusted bytes (any
// client of the X server may set an output's EDID) and never reads past them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

struct EdidInfo {
  // The three-letter manufacturer id, product code and serial number of the base block.
  std::string manufacturer;
  std::uint16_t productCode = 0;
  std::uint32_t serialNumber = 0;
  // The monitor-name descriptor, trimmed; nullopt when there is none.
  std::optional<std::string> monitorName;
  // The desired maximum content luminance of the HDR static metadata, in cd/m2; nullopt when
  // the EDID has no such block or leaves the value out (code 0).
  std::optional<double> maxLuminance;
  // What was wrong with the bytes, for a log line; empty when nothing was. A damaged extension
  // is skipped, so a usable base block still gives identity and name.
  std::string problem;
  // False when not even the base block could be read: every other field is then empty.
  bool valid = false;
};

EdidInfo parseEdid(std::span<const std::uint8_t> bytes);

// SDR white, against which a display's luminance gives its extended-dynamic-range headroom.
inline constexpr double kReferenceWhiteLuminance = 100.0;

// The largest EDR component value a monitor can show: its maximum luminance against the
// reference white (a 1,600 cd/m2 panel gives 16), never below 1.0; 1.0 without HDR metadata.
double edrHeadroom(const EdidInfo& edid);

}  // namespace platform

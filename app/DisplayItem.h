// One XDR-capable screen as the status menu lists it, and the switch that turns its boost on and
// off.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/DisplayServices.h"
#include "platform/desktop/Menu.h"

namespace glowmark {

struct DisplayItem {
  platform::DisplayId id = 0;
  std::string name;
  // Whether `id` was among the enabled display ids when the list was built.
  bool enabled = false;

  friend bool operator==(const DisplayItem&, const DisplayItem&) = default;
};

// A switch that knows which display it controls (none until set).
class DisplayNSSwitch final : public platform::Switch {
 public:
  std::optional<platform::DisplayId> displayId;

  std::vector<std::pair<std::string, std::int64_t>> identifyingValues() const override {
    if (!displayId) return {};
    return {{"displayId", *displayId}};
  }
};

}  // namespace glowmark

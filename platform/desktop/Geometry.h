// Points, rectangles and colours shared by the screen and menu stand-ins.
#pragma once

namespace platform {

// A rectangle in points; the origin is the lower-left corner.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// An RGBA colour with components from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  static constexpr Color clear() { return {0, 0, 0, 0}; }
  static constexpr Color white() { return {1, 1, 1, 1}; }

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform

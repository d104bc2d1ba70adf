#pragma once

#include <cstdint>
#include <vector>

namespace tqr::bench {

// Something like a desktop: a gradient wallpaper, flat window frames and
// blocks of dark, text-like strokes on white.
inline std::vector<std::uint8_t> desktop_picture(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(20 + 60 * x / width);
      p[1] = static_cast<std::uint8_t>(60 + 80 * y / height);
      p[2] = static_cast<std::uint8_t>(120 + 100 * (x + y) / (width + height));
      const int wx = x % 640, wy = y % 480;
      if (wx > 40 && wx < 600 && wy > 40 && wy < 440) {  // a window
        if (wy < 70) {
          p[0] = 45, p[1] = 90, p[2] = 160;  // its title bar
        } else {
          noise = noise * 1103515245 + 12345;
          const bool ink = (wy % 18) < 11 && ((noise >> 16) % 7) < 2;  // lines of "text"
          const std::uint8_t v = ink ? 30 : 250;
          p[0] = p[1] = p[2] = v;
        }
      }
    }
  }
  return rgb;
}

}  // namespace tqr::bench

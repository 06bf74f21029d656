// The default window icon: 32 x 32 pixels of RGBA, computed at compile time
// so that it lives in the program's read-only data.
#pragma once

#include <array>
#include <cstdint>

namespace tamrik {

inline constexpr int kWindowIconSize = 32;

namespace detail {
// A teal disc with a light ring and a dark core, edges softened by a
// four-sample coverage.
constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> MakeWindowIcon() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> rgba{};
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      int inside = 0, ring = 0, core = 0;
      for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 2; ++sx) {
          // Coordinates in quarter pixels from the centre.
          const int dx = (4 * x + 1 + 2 * sx) - 64, dy = (4 * y + 1 + 2 * sy) - 64;
          const int d2 = dx * dx + dy * dy;
          if (d2 <= 60 * 60) ++inside;
          if (d2 <= 60 * 60 && d2 >= 48 * 48) ++ring;
          if (d2 <= 20 * 20) ++core;
        }
      }
      std::uint8_t* px = &rgba[(y * kWindowIconSize + x) * 4];
      const bool is_ring = ring * 2 >= inside, is_core = core * 2 > 2;
      px[0] = is_ring ? 0xE6 : is_core ? 0x0B : 0x1F;
      px[1] = is_ring ? 0xFA : is_core ? 0x10 : 0xB8;
      px[2] = is_ring ? 0xF7 : is_core ? 0x20 : 0xA6;
      px[3] = static_cast<std::uint8_t>(inside * 255 / 4);
    }
  }
  return rgba;
}
}  // namespace detail

inline constexpr auto kWindowIconRgba = detail::MakeWindowIcon();

}  // namespace tamrik

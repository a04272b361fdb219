#pragma once
// The default window icon: the 32-pixel image of icon.ico as RGBA, rows top to bottom.
namespace dropwave::host {
inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];
}  // namespace dropwave::host

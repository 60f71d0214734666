#pragma once
// What the window shows before the page paints: the page's own background, so that the first
// frame is the page's colour and never a grey or black box.

#include <string_view>

namespace tre::shell {

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The page's background (`--bg` of its style sheet) in its light and dark schemes.
inline constexpr Rgb kPageBackgroundLight{0xf4, 0xf6, 0xfa};
inline constexpr Rgb kPageBackgroundDark{0x08, 0x12, 0x26};

// Whether the page follows its dark scheme: WebKit answers `prefers-color-scheme: dark` when the
// desktop asks GTK for a dark theme, either by the setting or by a theme named "<name>-dark" or
// "<name>:dark".
bool desktop_prefers_dark(std::string_view theme_name, bool prefer_dark_setting);

inline Rgb page_background(bool dark) { return dark ? kPageBackgroundDark : kPageBackgroundLight; }

}  // namespace tre::shell

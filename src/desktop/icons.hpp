#pragma once
// The application icon (the brand mark on its square), built into the program in each size the
// desktop asks for, and its place in the per-user icon theme, where the desktop entries, the tray
// host and the window manager look it up by the application identifier.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tre::desktop {

struct IconFile {
  int size;                // pixels square; 0 for the scalable SVG
  std::string_view bytes;  // PNG or SVG
};

// Every built-in file: the SVG and one PNG per size.
extern const IconFile kAppIconFiles[];
extern const std::size_t kAppIconFileCount;

// The PNG of exactly `size` pixels; empty when there is none.
std::string_view app_icon_png(int size);

// Where a file goes under the data home: icons/hicolor/<n>x<n>/apps/<id>.png, or
// icons/hicolor/scalable/apps/<id>.svg.
std::filesystem::path app_icon_path(const std::filesystem::path& data_home, const IconFile& file);

// Writes every file into the per-user icon theme, leaving those already as built alone.
Status install_app_icons(const std::filesystem::path& data_home);

}  // namespace tre::desktop

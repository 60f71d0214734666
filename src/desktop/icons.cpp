#include "desktop/icons.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/version.hpp"

namespace tre::desktop {
namespace fs = std::filesystem;

std::string_view app_icon_png(int size) {
  for (std::size_t i = 0; i < kAppIconFileCount; ++i) {
    if (kAppIconFiles[i].size == size && size > 0) return kAppIconFiles[i].bytes;
  }
  return {};
}

fs::path app_icon_path(const fs::path& data_home, const IconFile& file) {
  const fs::path theme = data_home / "icons" / "hicolor";
  if (file.size == 0) return theme / "scalable" / "apps" / fmt::format("{}.svg", application_id());
  return theme / fmt::format("{0}x{0}", file.size) / "apps" / fmt::format("{}.png", application_id());
}

Status install_app_icons(const fs::path& data_home) {
  for (std::size_t i = 0; i < kAppIconFileCount; ++i) {
    const fs::path target = app_icon_path(data_home, kAppIconFiles[i]);
    const std::string bytes(kAppIconFiles[i].bytes);
    if (auto existing = tre::fs::read_file(target); existing && *existing == bytes) continue;
    if (auto folder = tre::fs::create_folders(target.parent_path()); !folder) return folder.error();
    if (auto written = tre::fs::write_file_atomic(target, bytes); !written) return written.error();
  }
  return {};
}

}  // namespace tre::desktop

#include "shell/url_opener.hpp"

#include <gio/gio.h>

namespace tre::shell {

Status open_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string reason = error != nullptr ? error->message : "no application took the address";
  g_clear_error(&error);
  return fail("Could not open " + url + ": " + reason);
}

}  // namespace tre::shell

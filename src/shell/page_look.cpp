#include "shell/page_look.hpp"

namespace tre::shell {

bool desktop_prefers_dark(std::string_view theme_name, bool prefer_dark_setting) {
  if (prefer_dark_setting) return true;
  for (std::string_view suffix : {"-dark", ":dark"}) {
    if (theme_name.size() >= suffix.size() &&
        theme_name.substr(theme_name.size() - suffix.size()) == suffix) {
      return true;
    }
  }
  return false;
}

}  // namespace tre::shell

#include "app/deep_link.hpp"

#include <algorithm>

namespace tre {

std::optional<std::string> auth_callback_text(const url::Url& url) {
  if (url.scheme != kDeepLinkScheme) return std::nullopt;
  if (!url.host || *url.host != "auth") return std::nullopt;
  if (url.path != "/callback") return std::nullopt;
  return url.href();
}

bool accept_auth_callback(const url::Url& url, const DeepLinkActions& actions) {
  auto text = auth_callback_text(url);
  if (!text) return false;
  if (actions.show_window) actions.show_window();
  if (actions.complete_sign_in) actions.complete_sign_in(*text);
  return true;
}

void on_deep_links(const std::vector<std::string>& links, const DeepLinkActions& actions) {
  std::vector<url::Url> parsed;
  for (const auto& link : links) {
    auto url = url::parse(link);
    if (!url) return;  // one bad entry spoils the whole delivery
    parsed.push_back(std::move(*url));
  }
  for (const auto& url : parsed) accept_auth_callback(url, actions);
}

namespace {
bool is_own_scheme_link(std::string_view arg) {
  auto url = url::parse(arg);
  return url && url->scheme == kDeepLinkScheme;
}
}  // namespace

std::optional<std::string> deep_link_of_second_launch(const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_own_scheme_link(args[1])) return std::nullopt;
  return args[1];
}

std::vector<std::string> deep_links_at_launch(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_own_scheme_link(args[i])) links.push_back(args[i]);
  }
  return links;
}

void on_second_instance(const std::vector<std::string>& args, const DeepLinkActions& actions) {
  if (auto link = deep_link_of_second_launch(args)) on_deep_links({*link}, actions);
  if (actions.show_window) actions.show_window();
}

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kMinimizedArg) != args.end();
}

}  // namespace tre

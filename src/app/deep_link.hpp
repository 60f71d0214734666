#pragma once
// Deep links of the program's own scheme and what the program does with them.
//
// The only link the program accepts is the sign-in callback, trelon-acars://auth/callback with any
// query: it brings the window to the front and completes the browser sign-in with the link's full
// text. Links reach the program in two ways: as arguments of its own launch, and handed over by a
// second launch (a browser opening a link starts the program again).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"

namespace tre {

inline constexpr std::string_view kDeepLinkScheme = "trelon-acars";
inline constexpr std::string_view kMinimizedArg = "--minimized";

// The full text to complete a sign-in with, when `url` is the sign-in callback: scheme exactly
// "trelon-acars", host exactly "auth", path exactly "/callback"; user, port, query and fragment are
// not examined.
std::optional<std::string> auth_callback_text(const url::Url& url);

// What an accepted link reaches.
struct DeepLinkActions {
  std::function<void()> show_window;
  // Starts the sign-in completion with the link's full text; must not wait for it.
  std::function<void(const std::string& link)> complete_sign_in;
};

// Accepts the link when it is the sign-in callback: shows the window, then starts the completion.
// Any other link is ignored without a message. Returns whether it was accepted.
bool accept_auth_callback(const url::Url& url, const DeepLinkActions& actions);

// One delivery of opened links: when any of them is not a valid URL the whole delivery is ignored;
// otherwise each is passed to accept_auth_callback in order.
void on_deep_links(const std::vector<std::string>& links, const DeepLinkActions& actions);

// The link a second launch carries: only when there is exactly one argument after the program path
// and it is a URL of the program's scheme. `args` includes the program path.
std::optional<std::string> deep_link_of_second_launch(const std::vector<std::string>& args);

// The links the program itself was started with: every argument after the program path that is a
// URL of the program's scheme, in order.
std::vector<std::string> deep_links_at_launch(const std::vector<std::string>& args);

// A second launch (arguments including its program path; its working folder is not used): delivers
// its link, if it carries one, then shows the window whatever the arguments were.
void on_second_instance(const std::vector<std::string>& args, const DeepLinkActions& actions);

// True when an argument (the program path included) is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

}  // namespace tre

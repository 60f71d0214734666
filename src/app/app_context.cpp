#include "app/app_context.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/version.hpp"

namespace tre::app {

namespace {

// Deployment configuration: the airline's two web hosts and the radio's two addresses (its
// stream and its now-playing document), the same two the page's radio player uses.
constexpr std::string_view kAirlineHost = "https://trelonvorurura.com";
constexpr std::string_view kAirlineSecondHost = "https://www.trelonvorurura.com";
constexpr std::string_view kRadioStream =
    "https://radio.trelonvorurura.com/listen/virerero_duriv/radio.mp3";
constexpr std::string_view kRadioNowPlaying =
    "https://radio.trelonvorurura.com/api/nowplaying/virerero_duriv";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::array<std::string, 2 * kCommandNames.size()> command_permissions() {
  std::array<std::string, 2 * kCommandNames.size()> out;
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    std::string dashed(kCommandNames[i]);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out[2 * i] = "allow-" + dashed;
    out[2 * i + 1] = "deny-" + dashed;
  }
  return out;
}

std::string shipped_policy(std::string_view script_hashes) {
  const std::pair<std::string_view, std::string> directives[] = {
      {"base-uri", "'none'"},
      {"connect-src", join({"'self'", "ipc:", "http://ipc.localhost", kAirlineHost,
                            kAirlineSecondHost, kRadioNowPlaying, "http://localhost:8086",
                            "ws://localhost:8086"})},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data:"},
      {"media-src", std::string(kRadioStream)},
      {"object-src", "'none'"},
      {"script-src", join({"'self'", script_hashes})},
      {"style-src", "'self'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

Status AppContext::check_command(std::string_view command, std::string_view window_label,
                                 bool own_page) const {
  bool known = std::find(granted_commands.begin(), granted_commands.end(), command) !=
               granted_commands.end();
  // The name comes from the page: an error names only a short prefix of it.
  if (!known) return fail("Command " + json::cut_for_message(command) + " not found");
  // Every command is granted with one rule: the embedded page in the window labelled "main".
  if (!own_page || window_label != "main") {
    return fail("Command " + json::cut_for_message(command) + " not allowed by ACL");
  }
  return {};
}

AppContext build_app_context(const EmbeddedPage& page) {
  AppContext ctx;
  ctx.product_name = "Trelon ACARS";
  ctx.version = program_version();
  ctx.identifier = application_id();
  ctx.short_name = "trelon-acars";
  ctx.page = &page;
  ctx.granted_commands.assign(kCommandNames.begin(), kCommandNames.end());
  ctx.content_security_policy = shipped_policy(page.script_hashes ? page.script_hashes : "");
  return ctx;
}

}  // namespace tre::app

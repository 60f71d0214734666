// docs/formats/deep-links.md: each link on the page gets the outcome the page gives it, a second
// launch's arguments give the page's link, and the hand-over message is the bytes a second launch
// writes and the running instance reads back.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "desktop/single_instance.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

constexpr const char* kDeepLinksPage = "deep-links.md";

// What one delivery did: the sign-in texts started and whether the window was shown.
struct Outcome {
  std::vector<std::string> sign_ins;
  int shown = 0;
};

DeepLinkActions recording(Outcome& out) {
  return {[&out] { ++out.shown; }, [&out](const std::string& link) { out.sign_ins.push_back(link); }};
}

std::pair<std::string, std::string> split_arrow(const std::string& line) {
  const auto arrow = line.find(" -> ");
  EXPECT_NE(arrow, std::string::npos) << line;
  if (arrow == std::string::npos) return {};
  return {line.substr(0, arrow), line.substr(arrow + 4)};
}

TEST(DeepLinksPage, OnlyTheSignInCallbackIsTaken) {
  const auto lines = example_lines(format_example(kDeepLinksPage, "links"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto [link, expected] = split_arrow(line);
    Outcome out;
    on_deep_links({link}, recording(out));
    const std::string did = out.sign_ins.empty() ? "ignored" : "sign in with " + out.sign_ins.front();
    EXPECT_EQ(did, expected) << link;
    EXPECT_EQ(out.shown, out.sign_ins.empty() ? 0 : 1) << link;
  }
}

TEST(DeepLinksPage, SecondLaunch) {
  const auto lines = example_lines(format_example(kDeepLinksPage, "second-launch"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto [written, expected] = split_arrow(line);
    std::vector<std::string> args = {"/usr/bin/trelon-acars"};
    if (written != "(no arguments)") {
      std::istringstream in(written);
      for (std::string arg; in >> arg;) args.push_back(arg);
    }
    Outcome out;
    on_second_instance(args, recording(out));
    EXPECT_EQ(out.sign_ins.empty() ? std::string("none") : out.sign_ins.front(), expected) << written;
    EXPECT_GE(out.shown, 1) << "the window comes forward whatever the arguments: " << written;
  }
}

TEST(DeepLinksPage, HandoverMessage) {
  const auto bytes = example_bytes(format_example(kDeepLinksPage, "handover"));
  const desktop::Handover handover({"/usr/bin/trelon-acars", "trelon-acars://auth/callback?code=1"}, "/home/ada",
                                   "tok1");
  const std::string encoded = desktop::encode_handover(handover);
  EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes)
      << "the code writes\n"
      << hex_text(std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
  EXPECT_EQ(desktop::decode_handover(std::string(bytes.begin(), bytes.end())), std::optional(handover));
}

}  // namespace
}  // namespace tre::testing

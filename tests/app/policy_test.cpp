// The shipped content-security policy admits the radio's stream as the one media source.
#include <gtest/gtest.h>

#include <string>

#include "app/app_context.hpp"

namespace {

std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  auto end = policy.find(';', at);
  return policy.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(ShippedPolicy, MediaOnlyFromTheRadioStream) {
  const std::string policy = tre::app::shipped_policy("'sha256-x'");
  EXPECT_EQ(directive(policy, "media-src"),
            "https://radio.trelonvorurura.com/listen/virerero_duriv/radio.mp3");
  const std::string connect = directive(policy, "connect-src");
  EXPECT_NE(connect.find(" https://radio.trelonvorurura.com/api/nowplaying/virerero_duriv "),
            std::string::npos)
      << connect;
  EXPECT_EQ(directive(policy, "script-src"), "'self' 'sha256-x'");
}

}  // namespace

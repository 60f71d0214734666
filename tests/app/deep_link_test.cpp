#include "app/deep_link.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tre {
namespace {

struct Recorder {
  std::vector<std::string> log;
  DeepLinkActions actions() {
    return DeepLinkActions{
        [this] { log.push_back("show"); },
        [this](const std::string& link) { log.push_back("sign-in " + link); },
    };
  }
};

TEST(AuthCallback, AcceptanceTable) {
  struct Case {
    const char* link;
    const char* completes_with;  // nullptr: ignored
  };
  const Case cases[] = {
      {"trelon-acars://auth/callback", "trelon-acars://auth/callback"},
      {"trelon-acars://auth/callback?code=x&state=y", "trelon-acars://auth/callback?code=x&state=y"},
      // The scheme is lowercased by parsing; host and path keep their case.
      {"TRELON-ACARS://auth/callback?code=x", "trelon-acars://auth/callback?code=x"},
      {"Trelon-Acars://auth/callback", "trelon-acars://auth/callback"},
      {"trelon-acars://AUTH/callback", nullptr},
      {"trelon-acars://Auth/callback", nullptr},
      {"trelon-acars://auth/Callback", nullptr},
      {"trelon-acars://auth/callback/", nullptr},
      {"trelon-acars://auth/callback/x", nullptr},
      {"trelon-acars://auth/", nullptr},
      {"trelon-acars://auth", nullptr},
      {"trelon-acars:auth/callback", nullptr},    // no host at all
      {"trelon-acars:/callback", nullptr},
      {"trelon-acars:///callback", nullptr},      // an empty host is not "auth"
      {"trelon-acars://authx/callback", nullptr},
      {"trelon-acarsx://auth/callback", nullptr},
      {"https://auth/callback", nullptr},
      {"trelon-acars://auth/%63allback", nullptr},  // not decoded
      // User, port, query and fragment are not examined; the full text carries them.
      {"trelon-acars://u:p@auth:8080/callback?code=1#top", "trelon-acars://u:p@auth:8080/callback?code=1#top"},
      // Dot segments resolve before the path is compared.
      {"trelon-acars://auth/x/../callback?state=s", "trelon-acars://auth/callback?state=s"},
      {"trelon-acars://auth/./callback", "trelon-acars://auth/callback"},
      // Surrounding spaces and controls are dropped; tabs and line breaks removed.
      {"  trelon-acars://auth/callback?code=x\n", "trelon-acars://auth/callback?code=x"},
      {"trelon-acars://au\tth/call\nback", "trelon-acars://auth/callback"},
      // A space in the query is encoded in the full text.
      {"trelon-acars://auth/callback?error=access denied", "trelon-acars://auth/callback?error=access%20denied"},
      // Not URLs.
      {"trelon-acars://au th/callback", nullptr},
      {"trelon-acars://auth:99999/callback", nullptr},
      {"trelon-acars://auth:8x/callback", nullptr},
      {"trelon-acars://user@/callback", nullptr},
      {"auth/callback", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto url = url::parse(c.link);
    const bool accepted = url && accept_auth_callback(*url, r.actions());
    if (c.completes_with) {
      EXPECT_TRUE(accepted) << c.link;
      EXPECT_EQ(r.log, (std::vector<std::string>{"show", std::string("sign-in ") + c.completes_with}))
          << c.link;
    } else {
      EXPECT_FALSE(accepted) << c.link;
      EXPECT_TRUE(r.log.empty()) << c.link;
    }
  }
}

TEST(DeepLinkDelivery, OneBadEntryIgnoresTheWholeDelivery) {
  struct Case {
    std::vector<std::string> links;
    std::vector<std::string> log;
  };
  const std::string good = "trelon-acars://auth/callback?code=1";
  const Case cases[] = {
      {{good}, {"show", "sign-in " + good}},
      {{good, "trelon-acars://auth/callback?code=2"},
       {"show", "sign-in " + good, "show", "sign-in trelon-acars://auth/callback?code=2"}},
      // Valid URLs that are not the callback are skipped, the rest still handled in order.
      {{"trelon-acars://other/path", good}, {"show", "sign-in " + good}},
      {{good, "not a url"}, {}},
      {{"trelon-acars://au th/", good}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    on_deep_links(c.links, r.actions());
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(SecondLaunch, OnlyASingleLinkArgumentIsALink) {
  struct Case {
    std::vector<std::string> args;  // the program path first
    std::vector<std::string> log;
  };
  const std::string link = "trelon-acars://auth/callback?code=x&state=y";
  const Case cases[] = {
      {{"/usr/bin/trelon-acars"}, {"show"}},
      {{"/usr/bin/trelon-acars", link}, {"show", "sign-in " + link, "show"}},
      // Two arguments are not a link, but the window still comes to the front.
      {{"/usr/bin/trelon-acars", "--minimized", link}, {"show"}},
      {{"/usr/bin/trelon-acars", link, link}, {"show"}},
      {{"/usr/bin/trelon-acars", "--minimized"}, {"show"}},
      {{"/usr/bin/trelon-acars", "trelon-acars://auth/callback/"}, {"show"}},
      {{"/usr/bin/trelon-acars", "https://auth/callback"}, {"show"}},
      {{}, {"show"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    on_second_instance(c.args, r.actions());
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(Launch, LinksGivenAtLaunchAndTheMinimizedSwitch) {
  const std::string link = "trelon-acars://auth/callback?code=x";
  EXPECT_EQ(deep_links_at_launch({"trelon-acars", "--minimized", link}), std::vector<std::string>{link});
  EXPECT_EQ(deep_links_at_launch({"trelon-acars", link, "https://example.com/"}),
            std::vector<std::string>{link});
  EXPECT_TRUE(deep_links_at_launch({"trelon-acars"}).empty());
  // The program path is never a link.
  EXPECT_TRUE(deep_links_at_launch({link}).empty());

  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{"trelon-acars", "--minimized"}, true},
      {{"trelon-acars", link, "--minimized"}, true},
      {{"trelon-acars"}, false},
      {{"trelon-acars", "--Minimized"}, false},
      {{"trelon-acars", "--minimized=1"}, false},
      {{"trelon-acars", "--minimized "}, false},
      {{"trelon-acars", "-minimized"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(started_minimized(c.args), c.minimized);
}

}  // namespace
}  // namespace tre

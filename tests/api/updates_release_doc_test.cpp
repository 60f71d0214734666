// The worked example of docs/formats/release.md: its document reads, its trusted comment and
// manifest bind the release, and the page's counter-examples are refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "api/updates_client.hpp"
#include "api/updates_install.hpp"
#include "updates_support.hpp"

namespace tre::api {
namespace {

// The body of the page's fenced block with this info string.
std::string block(const std::string& page, const std::string& info) {
  const std::string open = "```" + info + "\n";
  const auto start = page.find(open);
  if (start == std::string::npos) return {};
  const auto body = start + open.size();
  return page.substr(body, page.find("```", body) - body);
}

TEST(ReleaseFormat, TheWorkedExampleIsBound) {
  const char* fixtures = std::getenv("TRELON_TEST_FIXTURES");
  ASSERT_NE(fixtures, nullptr);
  const std::string page = testing::read_file(std::filesystem::path(fixtures) / "../../docs/formats/release.md");
  const std::string document = block(page, "release-document");
  std::string comment = block(page, "trusted-comment");
  ASSERT_FALSE(comment.empty());
  comment.pop_back();  // the line's end is not part of the comment
  auto manifest = read_manifest(block(page, "manifest"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(manifest->files.count("trelon-acars"));

  UpdaterConfig config;
  config.arch = "x86_64";
  auto release = read_release(document, config);
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "0.4.0");
  EXPECT_TRUE(check_release_binding(*release, comment, manifest->version));

  Release higher = *release;
  higher.version = "0.5.0";
  EXPECT_FALSE(check_release_binding(higher, comment, manifest->version));
  EXPECT_FALSE(check_release_binding(*release, "timestamp:1\tfile:trelon-acars-0.4.0-Linux.tar.gz\tversion:0.3.12", "0.3.12"));
  EXPECT_FALSE(check_release_binding(*release, "timestamp:1\tfile:release.tar.gz", "0.3.12"));
}

}  // namespace
}  // namespace tre::api

// docs/formats/release.md: the worked release document reads, its trusted comment and manifest
// bind the release, and the page's counter-examples are refused.

#include <gtest/gtest.h>

#include "api/updates_client.hpp"
#include "api/updates_install.hpp"
#include "format_page.hpp"

namespace tre::api {
namespace {

using tre::testing::format_example;

TEST(ReleaseFormat, TheWorkedExampleIsBound) {
  std::string comment = format_example("release.md", "trusted-comment");
  ASSERT_FALSE(comment.empty());
  comment.pop_back();  // the line's end is not part of the comment
  auto manifest = read_manifest(format_example("release.md", "manifest"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(manifest->files.count("trelon-acars"));

  UpdaterConfig config;
  config.arch = "x86_64";
  auto release = read_release(format_example("release.md", "document"), config);
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "0.4.0");
  EXPECT_TRUE(check_release_binding(*release, comment, manifest->version));

  // The same signed archive offered as 0.5.0; the signed 0.3.12 archive offered as 0.4.0.
  Release higher = *release;
  higher.version = "0.5.0";
  EXPECT_FALSE(check_release_binding(higher, comment, manifest->version));
  EXPECT_FALSE(check_release_binding(*release, "timestamp:1\tfile:trelon-acars-0.4.0-Linux.tar.gz\tversion:0.3.12", "0.3.12"));
  EXPECT_FALSE(check_release_binding(*release, "timestamp:1\tfile:release.tar.gz", "0.3.12"));
}

}  // namespace
}  // namespace tre::api

// docs/formats/release.md: the worked release document reads, its trusted comment and manifest
// bind the release, and the page's counter-examples are refused; the record of a refused offer is
// written as the page shows it, and start-up treats each name beside the folder as the page says.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/updates.hpp"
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
  // The program and the SimConnect client it loads from beside it, as every installed folder has.
  EXPECT_TRUE(manifest->files.count("trelon-acars"));
  EXPECT_TRUE(manifest->files.count("libSimConnect.so"));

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

TEST(ReleaseFormat, ARefusedOfferIsRecordedAsShown) {
  UpdaterConfig config;
  config.arch = "x86_64";
  auto release = read_release(format_example("release.md", "document"), config);
  ASSERT_TRUE(release) << release.error().message;
  // The offer's three lines, then the cause the install gave.
  const std::string record = format_example("release.md", "refused");
  EXPECT_EQ(record, release_record(*release) + std::string(kNotMadeForThisComputer) + "\n");
}

std::vector<std::string> example_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(ReleaseFormat, StartUpReadsTheNamesBesideTheFolderAsShown) {
  namespace fs = std::filesystem;
  const auto names = example_lines(format_example("release.md", "beside"));
  ASSERT_EQ(names.size(), 4u);
  const std::string& unpacking = names[0];
  const std::string& previous = names[1];
  const std::string& journal = names[2];
  const std::string& refused = names[3];
  ASSERT_EQ(journal.rfind(previous + "/", 0), 0u) << journal;

  std::string pattern = (fs::temp_directory_path() / "tre-release-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path lib = fs::path(pattern) / "lib";
  const fs::path program = lib / "trelon-acars" / "trelon-acars";
  put(program, "the program");
  put(program.parent_path() / manifest_name(), "trelon-acars program folder\nversion 0.3.13\ntrelon-acars\n");

  // An unfinished swap is start-up's first business; until it is settled nothing is removed.
  put(lib / journal, "");
  put(lib / unpacking / "trelon-acars" / "trelon-acars", "half unpacked");
  remove_update_leftovers(program);
  EXPECT_TRUE(fs::exists(lib / journal));
  EXPECT_TRUE(fs::exists(lib / unpacking));
  recover_interrupted_update(program);
  EXPECT_FALSE(fs::exists(lib / previous));
  EXPECT_EQ(fs::file_size(program), std::string("the program").size());

  // The old copy of a finished swap and an unpacking folder go at the next start.
  put(lib / previous / "trelon-acars", "the old program");
  remove_update_leftovers(program);
  EXPECT_FALSE(fs::exists(lib / previous));
  EXPECT_FALSE(fs::exists(lib / unpacking));

  // The refused offer is what the passes compare an offer with; its cause is what they say.
  put(lib / refused, "0.4.0\nhttps://a/x.tar.gz\nsig\nits archive is faulty (the release does not hold the program)\n");
  EXPECT_EQ(release_refused(program, "0.4.0\nhttps://a/x.tar.gz\nsig\n"),
            "its archive is faulty (the release does not hold the program)");
  EXPECT_EQ(release_refused(program, "0.4.0\nhttps://a/x.tar.gz\nother\n"), std::nullopt);
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace tre::api

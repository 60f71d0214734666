#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace tre::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tre-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  stdfs::path dir_;
};

// The folder's entries other than `keep`: what a write left behind.
std::vector<std::string> leftovers(const stdfs::path& dir, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (!keep.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_F(FsTest, WritesAndReplacesWholeFiles) {
  const auto target = dir_ / "settings.json";
  const auto temp = dir_ / "settings.json.tmp";
  std::string binary("a\0b\n", 4);
  ASSERT_TRUE(write_file_atomic(target, binary, temp).ok());
  EXPECT_EQ(*read_file(target), binary);

  ASSERT_TRUE(write_file_atomic(target, "second", temp).ok());
  EXPECT_EQ(*read_file(target), "second");

  // A file at the temporary name is someone else's: it is neither used nor touched.
  put(temp, "stale stale stale stale");
  ASSERT_TRUE(write_file_atomic(target, "third", temp).ok());
  EXPECT_EQ(*read_file(target), "third");
  EXPECT_EQ(*read_file(temp), "stale stale stale stale");

  ASSERT_TRUE(write_file_atomic(dir_ / "other", "x").ok());
  EXPECT_EQ(*read_file(dir_ / "other"), "x");
  EXPECT_EQ(leftovers(dir_, {"settings.json", "settings.json.tmp", "other"}), std::vector<std::string>{});
}

TEST_F(FsTest, ALinkPlantedAtTheOldTemporaryNameRedirectsNothing) {
  const auto target = dir_ / "777_Options.ini";
  const auto victim = dir_ / "victim";
  put(target, "[SDK]\n");
  put(victim, "precious");
  stdfs::create_symlink(victim, dir_ / "777_Options.ini.tmp");
  ASSERT_TRUE(write_file_atomic(target, "[SDK]\nEnableDataBroadcast=1\n").ok());
  EXPECT_EQ(*read_file(victim), "precious");
  EXPECT_EQ(*read_file(target), "[SDK]\nEnableDataBroadcast=1\n");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "777_Options.ini.tmp"));
}

TEST_F(FsTest, ALinkedTargetIsWrittenThroughAndStaysALink) {
  // vPilot's settings kept elsewhere and linked into its folder, through a relative chain of links.
  stdfs::create_directories(dir_ / "real" / "sub");
  stdfs::create_directories(dir_ / "vPilot");
  const auto real = dir_ / "real" / "sub" / "vPilotConfig.xml";
  put(real, "<old/>");
  stdfs::permissions(real, stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::create_symlink("sub/vPilotConfig.xml", dir_ / "real" / "hop");
  stdfs::create_symlink("../real/hop", dir_ / "vPilot" / "vPilotConfig.xml");
  const auto link = dir_ / "vPilot" / "vPilotConfig.xml";

  ASSERT_TRUE(write_file_atomic(link, "<new/>", dir_ / "vPilot" / "vPilotConfig.part").ok());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "real" / "hop"));
  EXPECT_EQ(*read_file(real), "<new/>");
  EXPECT_EQ(stdfs::status(real).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(leftovers(dir_ / "vPilot", {"vPilotConfig.xml"}), std::vector<std::string>{});
  EXPECT_EQ(leftovers(dir_ / "real" / "sub", {"vPilotConfig.xml"}), std::vector<std::string>{});

  // A loop of links is an error, not a hang.
  stdfs::create_symlink("loop-b", dir_ / "loop-a");
  stdfs::create_symlink("loop-a", dir_ / "loop-b");
  EXPECT_FALSE(write_file_atomic(dir_ / "loop-a", "x").ok());
}

TEST_F(FsTest, FailuresLeaveTheTargetAloneAndNoTemporaryFile) {
  const auto target = dir_ / "keep.json";
  put(target, "original");

  // The temporary file cannot be created: the folder is not writable.
  if (::geteuid() != 0) {
    stdfs::create_directories(dir_ / "locked");
    put(dir_ / "locked" / "keep.json", "original");
    stdfs::permissions(dir_ / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
    auto st = write_file_atomic(dir_ / "locked" / "keep.json", "new");
    stdfs::permissions(dir_ / "locked", stdfs::perms::owner_all);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("Could not write"), std::string::npos);
    EXPECT_EQ(*read_file(dir_ / "locked" / "keep.json"), "original");
  }

  // The rename fails: the target is a folder that is not empty. The temporary file is removed.
  const auto folder_target = dir_ / "folder";
  stdfs::create_directories(folder_target / "inside");
  auto st = write_file_atomic(folder_target, "new", dir_ / "folder.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(stdfs::is_directory(folder_target));
  EXPECT_EQ(leftovers(dir_, {"keep.json", "folder", "locked"}), std::vector<std::string>{});
  EXPECT_EQ(*read_file(target), "original");
}

TEST_F(FsTest, OnlyRegularFilesAreRead) {
  const auto fifo = dir_ / "vPilotConfig.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_symlink(fifo, dir_ / "link-to-fifo");
  for (const auto& path : {fifo, dir_ / "link-to-fifo", stdfs::path("/dev/zero")}) {
    // Bounded wait in the harness: a read that blocks on the FIFO is released by a writer and
    // reported, rather than hanging the suite.
    auto read = std::async(std::launch::async, [path] { return read_file(path); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "reading " << path << " blocked";
    }
    auto got = read.get();
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_NE(got.error().message.find(path.string()), std::string::npos);
  }
  EXPECT_FALSE(tre::fs::is_regular_file(fifo));
  put(dir_ / "plain", "x");
  EXPECT_TRUE(tre::fs::is_regular_file(dir_ / "plain"));
}

TEST_F(FsTest, FoldersAndReading) {
  ASSERT_TRUE(create_folders(dir_ / "a" / "b" / "c").ok());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(dir_ / "a" / "b").ok());  // already there

  put(dir_ / "file", "");
  EXPECT_FALSE(create_folders(dir_ / "file" / "sub").ok());

  auto missing = read_file(dir_ / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing.json"), std::string::npos);
  EXPECT_FALSE(read_file(dir_).ok());  // a folder is not a file
  EXPECT_EQ(*read_file(dir_ / "file"), "");
}

}  // namespace
}  // namespace tre::fs

#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

TEST_F(FsTest, WritesAndReplacesWholeFiles) {
  const auto target = dir_ / "settings.json";
  const auto temp = dir_ / "settings.json.tmp";
  std::string binary("a\0b\n", 4);
  ASSERT_TRUE(write_file_atomic(target, binary, temp).ok());
  EXPECT_EQ(*read_file(target), binary);
  EXPECT_FALSE(stdfs::exists(temp));

  ASSERT_TRUE(write_file_atomic(target, "second", temp).ok());
  EXPECT_EQ(*read_file(target), "second");

  // A stale temporary file from an earlier failure is truncated, not appended to.
  put(temp, "stale stale stale stale");
  ASSERT_TRUE(write_file_atomic(target, "third", temp).ok());
  EXPECT_EQ(*read_file(target), "third");

  ASSERT_TRUE(write_file_atomic(dir_ / "other", "x").ok());
  EXPECT_EQ(*read_file(dir_ / "other"), "x");
  EXPECT_FALSE(stdfs::exists(dir_ / "other.tmp"));
}

TEST_F(FsTest, FailuresLeaveTheTargetAlone) {
  const auto target = dir_ / "keep.json";
  put(target, "original");

  // The temporary file cannot be created: its folder is a regular file.
  put(dir_ / "blocker", "");
  auto st = write_file_atomic(target, "new", dir_ / "blocker" / "keep.json.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("Could not write"), std::string::npos);
  EXPECT_EQ(*read_file(target), "original");

  // The rename fails: the target is a folder that is not empty. The temporary file stays.
  const auto folder_target = dir_ / "folder";
  stdfs::create_directories(folder_target / "inside");
  st = write_file_atomic(folder_target, "new", dir_ / "folder.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(stdfs::is_directory(folder_target));
  EXPECT_EQ(*read_file(dir_ / "folder.tmp"), "new");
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

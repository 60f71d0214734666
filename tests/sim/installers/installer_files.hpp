#pragma once
// Folders and files for the installer tests: the fixtures, a throw-away folder, whole-file reads
// and an environment made of a map.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../../desktop/temp_dir.hpp"
#include "core/fs.hpp"
#include "sim/installers/host_paths.hpp"

namespace tre::sim::testing {

using desktop::testing::TempDir;

inline std::filesystem::path fixtures() {
  const char* root = std::getenv("TRELON_TEST_FIXTURES");
  return std::filesystem::path(root ? root : "tests/fixtures") / "installers";
}

// The project's own resources folder (the shipped in-sim package lives there).
inline std::filesystem::path project_resources() {
  const char* root = std::getenv("TRELON_TEST_FIXTURES");
  return std::filesystem::path(root ? root : "tests/fixtures").parent_path().parent_path() / "resources";
}

// The file's bytes, or "<missing>".
inline std::string slurp(const std::filesystem::path& p) {
  auto r = tre::fs::read_file(p);
  return r ? *r : std::string("<missing>");
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(tre::fs::write_file_atomic(p, text).ok()) << p;
}

inline EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tre::sim::testing

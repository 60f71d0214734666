#pragma once
// A temporary folder for one test, removed with everything in it at the end. Kept short (under
// /tmp) so that socket paths inside it fit.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tre::desktop::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tre-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tre::desktop::testing

#pragma once
// Installing a verified release on Linux. The program ships as a relocatable folder (the installed
// tree, <root>/bin/trelon-acars and what lies beside it) packed as a gzip'd tar archive, with or
// without one top-level folder around the tree. Installing unpacks the archive into a new folder
// beside <root>, checks that it holds the program at the same place as the running copy, swaps
// the two folders in one atomic rename, and starts the new program in place of this process with
// the same arguments. Until the swap nothing of the running copy changes; when the new program
// cannot be started the swap is undone.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tre::api {

struct InstallTarget {
  std::filesystem::path executable;  // the running program: <root>/bin/<name>
  std::vector<std::string> args;     // the process arguments, program path first
  // The shell's clean-up, run just before the new program replaces this one.
  std::function<void()> before_restart;
  // Replaces the process image (execv); returns only on failure. Tests may stand in for it.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)> exec;
};

// The running program's own file (/proc/self/exe, links resolved).
Result<std::filesystem::path> running_executable();

// Unpacks, checks, swaps and restarts. Returns only when something failed (the running copy is
// then as it was), or when `exec` is a stand-in that returned after the swap.
Status install_update(std::string_view archive, const InstallTarget& target);

}  // namespace tre::api

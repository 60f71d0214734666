#pragma once
// Installing a verified release on Linux. The program lives in a folder of its own,
// <prefix>/lib/trelon-acars/ (the executable, the libraries beside it and its resources), with
// <prefix>/bin/trelon-acars a link into it. The install rules mark that folder with a manifest of
// every file and link the release put there (written at install time from what was installed),
// and an update only ever replaces a folder so marked and holding nothing else: never the prefix,
// never a folder the system's package manager installed, never anything beside it. The pilot's
// data (store, settings, keyring) lives in the per-user data folders, never in the program folder.
//
// A release is the CPack archive of the whole installed tree (gzip'd tar, with or without one
// top-level folder); only its program folder is taken. Installing unpacks it into a hidden folder
// beside the program folder, checks that the new folder matches its own manifest exactly, declares
// the release's version and holds the program, built for the machine this one runs on (an offer
// whose archive fails any of that is recorded and not tried again), opens every folder of it to all
// users (0755), flushes it to disk, swaps the two folders in one atomic exchange and starts the new
// program in place of this process with the same arguments.
// On file systems without the exchange the entries move one by one, the program's own file last,
// so that a copy starts in every state in between; a journal lets that start finish or undo the
// move. Until the swap nothing of the running copy changes; when the new program cannot be started
// the swap is undone.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tre::api {

// The program folder relative to the install prefix, and the name of its manifest.
std::string_view program_folder_in_tree();
std::string_view manifest_name();

// The manifest: "trelon-acars program folder", "version <version>", then one relative path a line.
struct Manifest {
  std::string version;
  std::set<std::string> files;  // files and links; folders are those on their paths
};
Result<Manifest> read_manifest(std::string_view text);

// The version the program folder inside a release archive declares, read from memory.
Result<std::string> archive_version(std::string_view archive);

inline constexpr std::string_view kPackageLists = "/var/lib/dpkg/info";

struct InstallTarget {
  std::filesystem::path executable;  // the running program: <program folder>/<name>
  std::string version;               // the release's version: the new folder must declare it
  std::vector<std::string> args;     // the process arguments, program path first
  // The shell's clean-up, run just before the new program replaces this one.
  std::function<void()> before_restart;
  // Replaces the process image (execv); returns only on failure. Tests may stand in for it.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)> exec;
  // dpkg's lists of installed files: a folder listed there belongs to the package manager.
  std::filesystem::path package_lists = kPackageLists;
  // False takes the way of file systems without RENAME_EXCHANGE (tests).
  bool exchange = true;
  // Told each step of the swap as it is about to happen (tests).
  std::function<void(std::string_view step)> step;
  // The offer this archive came with, as release_refused compares it: recorded beside the program
  // folder when the release's program cannot run on this machine or the archive fails the install's
  // checks, so that it is not tried again.
  std::string release;
};

// The running program's own file (/proc/self/exe, links resolved).
Result<std::filesystem::path> running_executable();

// Whether dpkg lists the folder as a file of the package named like it.
bool installed_by_package_manager(const std::filesystem::path& folder,
                                  const std::filesystem::path& package_lists = kPackageLists);

// The program folder of `executable` when an update may replace it: it carries the manifest, the
// manifest names the executable, nothing in it is unnamed, and no package manager installed it.
Result<std::filesystem::path> updatable_folder(const std::filesystem::path& executable,
                                               const std::filesystem::path& package_lists = kPackageLists);

// Whether an install could replace the program folder of `executable` now: updatable_folder, and
// this user may write both the folder and the folder it lies in. Asked before downloading.
Status replaceable(const std::filesystem::path& executable,
                   const std::filesystem::path& package_lists = kPackageLists);

// Why an install refused an offer for good, as the pilot is told: its program cannot run on this
// machine, or its signed archive fails the install's own checks (the detail follows in brackets).
inline constexpr std::string_view kNotMadeForThisComputer = "it was not made for this computer";
inline constexpr std::string_view kFaultyArchive = "its archive is faulty";
// The signed release is another than the document offers (its version or file).
inline constexpr std::string_view kNotTheOffer = "it is not the release offered";

// Why an install refused this very offer (InstallTarget::release) for good, or none. The record
// lies beside the program folder (.<folder>.refused) and holds the last refused offer only, with the
// cause on a line after it.
std::optional<std::string> release_refused(const std::filesystem::path& executable, std::string_view release);
// Records this offer as refused for good, with the cause, beside the program folder of `executable`
// (best effort: without the record the offer is only downloaded and refused again).
void record_refused(const std::filesystem::path& executable, std::string_view release, std::string cause);

// What kept an install from finishing when the release itself was not at fault, as far as the
// pilot can act on it: the file system of the program folder is full (for the unpacked `archive`)
// or read-only, or something else. Asked after the failure, of the machine as it is then.
enum class InstallTrouble { Other, NoRoom, ReadOnly };
InstallTrouble install_trouble(const std::filesystem::path& executable, std::string_view archive);

// At start-up, before the program's resources are used: finishes or undoes a swap that a kill
// interrupted (renames only).
void recover_interrupted_update(const std::filesystem::path& executable);
// Removes what earlier updates left beside the program folder: the previous copy and unpacking
// folders of ours (named after the folder, real folders owned by this user). May take a while.
void remove_update_leftovers(const std::filesystem::path& executable);

// Checks that the copy is replaceable, unpacks, checks the new folder (its manifest, and that its
// program is built for the machine this one runs on), swaps and restarts. Returns only when
// something failed (the running copy is then as it was), or when `exec` is a stand-in that returned
// after the swap.
Status install_update(std::string_view archive, const InstallTarget& target);

}  // namespace tre::api

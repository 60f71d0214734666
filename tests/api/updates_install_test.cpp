// Installing a release into a temporary install folder: the stand-in program is replaced and
// restarted with its arguments; every failure leaves the old copy in place and working.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "api/updates_client.hpp"
#include "api/updates_install.hpp"
#include "fakes/airline/airline_server.hpp"
#include "updates_support.hpp"

namespace tre::api {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::TempDir;

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::stringstream in(testing::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An install folder <tmp>/trelon-acars holding the stand-in as bin/trelon-acars, version "old".
struct Install {
  Install() {
    fs::create_directories(root / "bin");
    fs::copy_file(TRELON_UPDATES_STANDIN, program());
    testing::write_file(root / "VERSION", "old\n");
    testing::write_file(root / "share" / "note.txt", "kept with the old copy\n");
  }
  fs::path program() const { return root / "bin" / "trelon-acars"; }
  int run(const std::vector<std::string>& args) {
    std::vector<std::string> all{program().string()};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run(all, {"STANDIN_LOG=" + log.string()});
  }
  std::string version() const { return testing::read_file(root / "VERSION"); }
  // Names in the folder around the install, besides the install itself and the log.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      auto name = e.path().filename().string();
      if (name != "trelon-acars" && name != "log" && name != "release.tar.gz") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  fs::path root = dir.path() / "trelon-acars";
  fs::path log = dir.path() / "log";
};

std::string standin_bytes() { return testing::read_file(TRELON_UPDATES_STANDIN); }

// A release in the CPack layout: one top-level folder around the installed tree.
std::string release_archive() {
  return testing::make_tgz({
      {"trelon-acars-0.4.0-Linux", "", 0755, true},
      {"trelon-acars-0.4.0-Linux/bin", "", 0755, true},
      {"trelon-acars-0.4.0-Linux/bin/trelon-acars", standin_bytes(), 0755},
      {"trelon-acars-0.4.0-Linux/VERSION", "new\n"},
  });
}

TEST(UpdateInstall, ReplacesTheProgramAndRestartsItWithTheSameArguments) {
  Install in;
  const fs::path archive = in.dir.path() / "release.tar.gz";
  testing::write_file(archive, release_archive());

  EXPECT_EQ(in.run({"--install", archive.string(), "--minimized"}), 0);
  EXPECT_EQ(lines(in.log), (std::vector<std::string>{"old --install " + archive.string() + " --minimized",
                                                     "restarting",
                                                     "new --install " + archive.string() + " --minimized"}));
  EXPECT_EQ(in.version(), "new\n");
  EXPECT_FALSE(fs::exists(in.root / "share"));
  // The old copy waits beside it until the next update; no unpacking folder is left.
  EXPECT_EQ(in.leftovers(), (std::vector<std::string>{".trelon-acars.previous"}));
  EXPECT_EQ(testing::read_file(in.dir.path() / ".trelon-acars.previous" / "VERSION"), "old\n");
}

TEST(UpdateInstall, TreeWithoutTopFolderAndTheNextUpdateClearsThePreviousCopy) {
  Install in;
  fs::create_directories(in.dir.path() / ".trelon-acars.previous" / "stale");
  const fs::path archive = in.dir.path() / "release.tar.gz";
  testing::write_file(archive, testing::make_tgz({{"bin/trelon-acars", standin_bytes(), 0755}, {"VERSION", "new\n"}}));
  EXPECT_EQ(in.run({"--install", archive.string()}), 0);
  EXPECT_EQ(in.version(), "new\n");
  EXPECT_FALSE(fs::exists(in.dir.path() / ".trelon-acars.previous" / "stale"));
}

TEST(UpdateInstall, FailuresLeaveTheOldCopyWorking) {
  struct Case {
    const char* name;
    std::string archive;
  };
  // A program that would run, were it ever installed.
  const std::string program = "#!/bin/sh\nexit 0\n";
  const std::string whole = testing::make_tgz({{"top/bin/trelon-acars", program + std::string(100000, '#'), 0755}});
  const std::vector<Case> cases = {
      {"not an archive", "these are not the bytes of a tar.gz"},
      {"no program", testing::make_tgz({{"top/VERSION", "new\n"}})},
      {"program not executable", testing::make_tgz({{"top/bin/trelon-acars", program, 0644}, {"top/VERSION", "new\n"}})},
      {"program elsewhere", testing::make_tgz({{"top/trelon-acars", program, 0755}, {"top/VERSION", "new\n"}})},
      {"a path leaving the folder", testing::make_tgz({{"../escaped", "x"}, {"bin/trelon-acars", program, 0755}})},
      {"an absolute path", testing::make_tgz({{"/tmp/tre-up-escaped", "x"}, {"bin/trelon-acars", program, 0755}})},
      {"a cut-off archive", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& c : cases) {
    Install in;
    const fs::path archive = in.dir.path() / "release.tar.gz";
    testing::write_file(archive, c.archive);
    EXPECT_EQ(in.run({"--install", archive.string()}), 3) << c.name;
    auto logged = lines(in.log);
    ASSERT_EQ(logged.size(), 2u) << c.name;
    EXPECT_EQ(logged[1].rfind("failed: ", 0), 0u) << c.name << ": " << logged[1];
    EXPECT_EQ(in.version(), "old\n") << c.name;
    EXPECT_TRUE(in.leftovers().empty()) << c.name;
    EXPECT_FALSE(fs::exists(in.dir.path() / "escaped")) << c.name;
    // The old copy still starts.
    EXPECT_EQ(in.run({"again"}), 0) << c.name;
    EXPECT_EQ(lines(in.log).back(), "old again") << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/tre-up-escaped"));
}

TEST(UpdateInstall, NewProgramThatDoesNotStartIsSwappedBack) {
  Install in;
  InstallTarget target{in.program(), {in.program().string()}, nullptr,
                       [](const fs::path&, const std::vector<std::string>&) { errno = ENOEXEC; }};
  auto r = install_update(release_archive(), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(in.version(), "old\n");
  EXPECT_TRUE(fs::exists(in.root / "share" / "note.txt"));
  EXPECT_TRUE(in.leftovers().empty());
}

TEST(UpdateInstall, OnlyAnInstalledFolderIsReplaced) {
  TempDir dir;
  testing::write_file(dir.path() / "build" / "trelon-acars", "x");
  InstallTarget target{dir.path() / "build" / "trelon-acars", {}, nullptr, nullptr};
  EXPECT_FALSE(install_update(release_archive(), target));
  EXPECT_EQ(testing::read_file(dir.path() / "build" / "trelon-acars"), "x");
}

// The whole way: the stand-in asks the fake airline, downloads and verifies the signed release,
// installs it and comes back as the new version.
TEST(UpdateInstall, EndToEndAgainstTheAirline) {
  Install in;
  testing::SigningKey key(in.dir.path() / "keys");
  fake::AirlineServer server(fake::ServerOptions{true});
  const std::string archive = release_archive();
  const std::string url = server.serve_file("trelon-acars-0.4.0-Linux.tar.gz", archive);
  server.set_release(fake::Json{{"version", "0.4.0"}, {"url", url}, {"signature", key.sign(archive)}});

  EXPECT_EQ(in.run({"--update", server.base_url(), server.ca_file(), key.public_key()}), 0);
  auto logged = lines(in.log);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[1], R"(update-status {"state":"checking"})");
  EXPECT_EQ(logged[2], R"(update-status {"state":"downloading","version":"0.4.0"})");
  EXPECT_EQ(logged[3], R"(update-status {"state":"ready","version":"0.4.0"})");
  EXPECT_EQ(logged[4], "restarting");
  EXPECT_EQ(logged[5].rfind("new --update ", 0), 0u);
  EXPECT_EQ(in.version(), "new\n");
  EXPECT_EQ(server.count("GET", "/api/client/update/linux/" + machine_arch() + "/0.3.13"), 1u);
}

}  // namespace
}  // namespace tre::api

// Installing a release into install trees laid out under a temporary root the way a pilot's
// machine has them (~/.local, /usr/local, /usr): only the program's own marked folder is ever
// replaced, everything beside it stays as it was, the stand-in program restarts with its arguments,
// and every failure, kill or leftover leaves a copy that starts. Three suites (the install, the
// releases it refuses, an install interrupted), so that the test run starts them side by side.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "api/updates.hpp"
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

// Read once: it is tens of megabytes under the sanitizers.
const std::string& standin_bytes() {
  static const std::string bytes = testing::read_file(TRELON_UPDATES_STANDIN);
  return bytes;
}

// The usual release of the stand-in as version 0.4.0, packed once.
const std::string& standin_release() {
  static const std::string archive = testing::release_tgz("0.4.0", standin_bytes());
  return archive;
}

// The stand-in as a build for another machine would carry it: the same bytes with the ELF header's
// machine set to aarch64 (or to x86_64 where the tests run on aarch64).
std::string standin_for_another_machine() {
  std::string bytes = standin_bytes();
  const unsigned char other = static_cast<unsigned char>(bytes[18]) == 183 ? 62 : 183;
  bytes[18] = static_cast<char>(other);
  bytes[19] = 0;
  return bytes;
}

// A small file's bytes; a program's as its size and a hash, so that a failure does not print them.
// Read in pieces: whole copies of the stand-in, tens of megabytes under the sanitizers, cost more
// in fresh memory than the rest of a case.
std::string file_digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string piece(1 << 16, '\0');
  std::string small;
  std::size_t size = 0;
  std::size_t hash = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const std::string_view got(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (size <= 200) small.append(got.substr(0, 201));
    size += got.size();
    hash = hash * 1000003u ^ std::hash<std::string_view>{}(got);
  }
  if (size <= 200) return small;
  return std::to_string(size) + " bytes, hash " + std::to_string(hash);
}

// Every file, link and folder below `root` with what it holds (a link: its target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    const std::string rel = it->path().lexically_relative(root).string();
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      out[rel] = file_digest(it->path());
    }
  }
  return out;
}

// A prefix under a temporary root: other programs in bin/ and lib/, a keyring and the program's
// own store under share/, and the program folder lib/trelon-acars/ with the stand-in as version
// 0.3.13 and bin/trelon-acars a link to it. `marked` false lays the program out as older installs
// did: the stand-in as bin/trelon-acars, no program folder, no manifest.
struct Prefix {
  explicit Prefix(const std::string& at, bool marked = true) : prefix(dir.path() / at) {
    testing::write_file(prefix / "bin" / "other-program", "#!/bin/sh\n");
    testing::write_file(prefix / "lib" / "other" / "libother.so", "another program's library");
    testing::write_file(prefix / "share" / "keyrings" / "login.keyring", "the pilot's keyring");
    testing::write_file(prefix / "share" / "org.trelonvorurura.acars" / "acars.db", "the flight store");
    testing::write_file(prefix / "share" / "org.trelonvorurura.acars" / "settings.json", "{}");
    if (marked) {
      fs::create_directories(folder() / "resources");
      fs::copy_file(TRELON_UPDATES_STANDIN, program());
      testing::write_file(folder() / "resources" / "module.txt", "module 0.3.13\n");
      testing::write_file(folder() / "trelon-acars.manifest",
                          testing::manifest_text("0.3.13", {"trelon-acars", "resources/module.txt"}));
      fs::create_symlink("../lib/trelon-acars/trelon-acars", prefix / "bin" / "trelon-acars");
    } else {
      fs::copy_file(TRELON_UPDATES_STANDIN, prefix / "bin" / "trelon-acars");
    }
    // Everything the program does not own, as it was before any update.
    before = outside();
  }
  fs::path folder() const { return prefix / "lib" / "trelon-acars"; }
  fs::path refused_record() const { return prefix / "lib" / ".trelon-acars.refused"; }
  fs::path program() const { return folder() / "trelon-acars"; }
  // The whole root but the program folder and the test's own files.
  std::map<std::string, std::string> outside() const {
    auto all = snapshot(dir.path());
    std::erase_if(all, [&](const auto& kv) {
      const fs::path p = dir.path() / kv.first;
      return kv.first == "log" || kv.first == "release.tar.gz" || p == folder() ||
             p.string().starts_with(folder().string() + "/");
    });
    return all;
  }
  int run(const fs::path& exe, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back("STANDIN_LOG=" + log.string());
    return testing::run(all, env);
  }
  int install(const std::string& archive, const std::string& version, std::vector<std::string> env = {},
              const fs::path& exe = {}) {
    testing::write_file(dir.path() / "release.tar.gz", archive);
    return run(exe.empty() ? prefix / "bin" / "trelon-acars" : exe,
               {"--install", (dir.path() / "release.tar.gz").string(), version}, std::move(env));
  }
  std::string version() const {
    auto m = read_manifest(testing::read_file(folder() / "trelon-acars.manifest"));
    return m ? m->version : "none";
  }

  TempDir dir;
  fs::path prefix;
  fs::path log = dir.path() / "log";
  std::map<std::string, std::string> before;
};

const std::vector<std::string> kPrefixes = {"home/pilot/.local", "usr/local", "usr"};

// What `ask` answers in a child process (one that may change who it is or what it sees).
std::string in_child(const std::function<std::string()>& ask) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string said = ask();
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST(UpdateInstall, ReplacesOnlyTheProgramFolderAndRestarts) {
  for (const std::string& at : kPrefixes) {
    Prefix p(at);
    EXPECT_EQ(p.install(standin_release(), "0.4.0"), 0) << at;
    const std::string archive = (p.dir.path() / "release.tar.gz").string();
    EXPECT_EQ(lines(p.log), (std::vector<std::string>{"0.3.13 --install " + archive + " 0.4.0", "restarting",
                                                      "0.4.0 --install " + archive + " 0.4.0"}))
        << at;
    EXPECT_EQ(p.version(), "0.4.0") << at;
    EXPECT_EQ(testing::read_file(p.folder() / "resources" / "module.txt"), "module 0.4.0\n") << at;
    // Beside the folder nothing changed, nothing was added (the release's own share/ and bin/ are
    // not taken), and the new program's start removed the old copy.
    EXPECT_EQ(p.outside(), p.before) << at;
  }
}

// The fault of older installs: their program lay in <prefix>/bin, and the prefix itself was
// swapped. Such a copy, and any folder the manifest does not cover, is never replaced.
TEST(UpdateInstall, RefusesEveryFolderThatIsNotTheProgramsAlone) {
  const std::string& release = standin_release();
  // A release older installs would take: the program at bin/trelon-acars below its top folder.
  const std::string old_style = testing::make_tgz(
      {{"top/bin/trelon-acars", testing::view_of(standin_bytes()), 0755},
       {"top/lib/trelon-acars/trelon-acars", testing::view_of(standin_bytes()), 0755},
       {"top/lib/trelon-acars/trelon-acars.manifest", testing::manifest_text("0.4.0", {"trelon-acars"})}});
  for (const std::string& at : kPrefixes) {
    Prefix p(at, false);
    EXPECT_EQ(p.install(old_style, "0.4.0"), 3) << at;
    EXPECT_EQ(lines(p.log).back(), "failed: this copy of the program is not an installed program folder") << at;
    EXPECT_EQ(p.outside(), p.before) << at;
  }
  struct Case {
    const char* name;
    std::function<void(Prefix&)> change;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a file the manifest does not name",
       [](Prefix& p) { testing::write_file(p.folder() / "acars.db", "data"); },
       "the program folder holds \"acars.db\", which is not the program's"},
      {"a folder the manifest does not name",
       [](Prefix& p) { testing::write_file(p.folder() / "keyrings" / "login.keyring", "k"); },
       "the program folder holds \"keyrings\", which is not the program's"},
      {"no manifest", [](Prefix& p) { fs::remove(p.folder() / "trelon-acars.manifest"); },
       "this copy of the program is not an installed program folder"},
      {"a manifest without the program",
       [](Prefix& p) {
         testing::write_file(p.folder() / "trelon-acars.manifest",
                             testing::manifest_text("0.3.13", {"resources/module.txt"}));
       },
       "the program folder's manifest does not name the program"},
  };
  for (const auto& c : cases) {
    Prefix p("home/pilot/.local");
    c.change(p);
    const auto inside = snapshot(p.folder());
    EXPECT_EQ(p.install(release, "0.4.0", {}, p.program()), 3) << c.name;
    EXPECT_EQ(lines(p.log).back(), "failed: " + c.why) << c.name;
    EXPECT_EQ(snapshot(p.folder()), inside) << c.name;
    EXPECT_EQ(p.outside(), p.before) << c.name;
  }
}

TEST(UpdateInstall, ACopyThePackageManagerInstalledIsNeverWritten) {
  Prefix p("usr");
  const fs::path lists = p.dir.path() / "var/lib/dpkg/info";
  testing::write_file(lists / "trelon-acars.list", "/.\n/usr\n/usr/lib\n" + p.folder().string() + "\n" +
                                                       p.program().string() + "\n");
  const auto inside = snapshot(p.folder());
  EXPECT_EQ(p.install(standin_release(), "0.4.0", {"STANDIN_PACKAGE_LISTS=" + lists.string()}), 3);
  EXPECT_EQ(lines(p.log).back(), "failed: this copy belongs to the system's package manager, which updates it");
  EXPECT_EQ(snapshot(p.folder()), inside);
  // Such a copy does not look for updates at all, nor does a build without a release key.
  EXPECT_FALSE(looks_for_updates("key", p.program(), lists));
  EXPECT_FALSE(looks_for_updates("", p.program(), p.dir.path() / "none"));
  EXPECT_TRUE(looks_for_updates("key", p.program(), p.dir.path() / "none"));
  // Another package's list naming the folder is not this package's.
  fs::rename(lists / "trelon-acars.list", lists / "other.list");
  EXPECT_TRUE(looks_for_updates("key", p.program(), lists));
}

TEST(UpdateInstallFaults, FailuresLeaveTheOldCopyWorking) {
  struct Case {
    const char* name;
    std::string archive;
  };
  const std::string& program = standin_bytes();
  const std::string whole = testing::release_tgz("0.4.0", program + std::string(100000, '#'));
  const std::string folder = "trelon-acars-0.4.0-Linux/lib/trelon-acars/";
  const std::string manifest = testing::manifest_text("0.4.0", {"trelon-acars"});
  const std::vector<Case> cases = {
      {"not an archive", "these are not the bytes of a tar.gz"},
      {"no program folder", testing::make_tgz({{"top/bin/trelon-acars", testing::view_of(program), 0755}})},
      {"another version than offered", testing::release_tgz("0.3.12", program)},
      {"program not executable", testing::make_tgz({{folder + "trelon-acars", testing::view_of(program), 0644},
                                                    {folder + "trelon-acars.manifest", manifest}})},
      {"a file the new manifest does not name",
       testing::make_tgz({{folder + "trelon-acars", testing::view_of(program), 0755}, {folder + "extra", "x"},
                          {folder + "trelon-acars.manifest", manifest}})},
      {"a named file missing",
       testing::make_tgz({{folder + "trelon-acars", testing::view_of(program), 0755},
                          {folder + "trelon-acars.manifest", testing::manifest_text("0.4.0", {"trelon-acars", "gone"})}})},
      {"a path leaving the folder", testing::make_tgz({{"../escaped", "x"}, {folder + "trelon-acars", testing::view_of(program), 0755}})},
      {"an absolute path", testing::make_tgz({{"/tmp/tre-up-escaped", "x"}, {folder + "trelon-acars", testing::view_of(program), 0755}})},
      {"a hard link out of the tree",
       testing::make_tgz({{folder + "trelon-acars", testing::view_of(program), 0755}, {folder + "x", "", 0644, false, "", "/etc/passwd"}})},
      {"a cut-off archive", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& c : cases) {
    Prefix p("home/pilot/.local");
    const auto inside = snapshot(p.folder());
    EXPECT_EQ(p.install(c.archive, "0.4.0"), 3) << c.name;
    auto logged = lines(p.log);
    ASSERT_EQ(logged.size(), 2u) << c.name;
    EXPECT_EQ(logged[1].rfind("failed: ", 0), 0u) << c.name << ": " << logged[1];
    EXPECT_EQ(snapshot(p.folder()), inside) << c.name;
    // Each is a fault of the signed bytes themselves: the offer is recorded with it, and not fetched
    // again.
    EXPECT_EQ(testing::read_file(p.refused_record()),
              "install 0.4.0\nits archive is faulty (" + logged[1].substr(8) + ")\n")
        << c.name;
    fs::remove(p.refused_record());
    EXPECT_EQ(p.outside(), p.before) << c.name;
    EXPECT_FALSE(fs::exists(p.dir.path() / "escaped")) << c.name;
    EXPECT_EQ(p.run(p.program(), {"again"}), 0) << c.name;
    EXPECT_EQ(lines(p.log).back(), "0.3.13 again") << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/tre-up-escaped"));
}

// A link on the way from the archive's top to its program folder would make the swap take the folder
// it points at: another complete program folder somewhere else, moved away with the exchange and
// emptied without it.
TEST(UpdateInstallFaults, AProgramFolderBehindALinkIsRefused) {
  const std::string top = "trelon-acars-0.4.0-Linux/";
  struct Case {
    const char* name;
    std::function<std::vector<Entry>(const fs::path& other)> entries;
  };
  const std::vector<Case> cases = {
      {"lib a link under the top folder",
       [&](const fs::path& other) {
         return std::vector<Entry>{{top, "", 0755, true}, {top + "lib", "", 0777, false, other.string()}};
       }},
      {"lib a link at the archive's root",
       [](const fs::path& other) { return std::vector<Entry>{{"lib", "", 0777, false, other.string()}}; }},
      {"the program folder itself a link",
       [&](const fs::path& other) {
         return std::vector<Entry>{{top, "", 0755, true},
                                   {top + "lib", "", 0755, true},
                                   {top + "lib/trelon-acars", "", 0777, false, (other / "trelon-acars").string()}};
       }},
  };
  for (const auto& c : cases) {
    for (const bool exchange : {true, false}) {
      const std::string name = std::string(c.name) + (exchange ? "" : ", without the exchange");
      Prefix p("home/pilot/.local");
      // Another complete program folder of the offered version, outside the release.
      const fs::path other = p.dir.path() / "opt" / "other";
      fs::create_directories(other / "trelon-acars" / "resources");
      fs::copy_file(TRELON_UPDATES_STANDIN, other / "trelon-acars" / "trelon-acars");
      testing::write_file(other / "trelon-acars" / "resources" / "module.txt", "module 0.4.0\n");
      testing::write_file(other / "trelon-acars" / "trelon-acars.manifest",
                          testing::manifest_text("0.4.0", {"trelon-acars", "resources/module.txt"}));
      p.before = p.outside();
      const auto inside = snapshot(p.folder());
      std::vector<std::string> env;
      if (!exchange) env.push_back("STANDIN_NO_EXCHANGE=1");
      EXPECT_EQ(p.install(testing::make_tgz(c.entries(other)), "0.4.0", env), 3) << name;
      EXPECT_EQ(lines(p.log).back(), "failed: the release's program folder lies behind a link") << name;
      EXPECT_EQ(snapshot(p.folder()), inside) << name;
      EXPECT_EQ(release_refused(p.program(), "install 0.4.0\n"),
                "its archive is faulty (the release's program folder lies behind a link)")
          << name;
      fs::remove(p.refused_record());
      EXPECT_EQ(p.outside(), p.before) << name;
    }
  }
}

// A release built for another machine would swap in, fail to start (ENOEXEC), be put back and be
// tried again at every launch. It is refused before the swap, and the offer is recorded beside the
// program folder so that it is not fetched again.
TEST(UpdateInstallFaults, AProgramForAnotherMachineIsRefusedBeforeTheSwap) {
  Prefix p("home/pilot/.local");
  const auto inside = snapshot(p.folder());
  EXPECT_EQ(p.install(testing::release_tgz("0.4.0", standin_for_another_machine()), "0.4.0"), 3);
  EXPECT_EQ(lines(p.log).back().rfind("failed: the release's program is for another machine (ELF machine ", 0), 0u)
      << lines(p.log).back();
  EXPECT_EQ(lines(p.log).size(), 2u);  // no restart
  EXPECT_EQ(snapshot(p.folder()), inside);
  const fs::path record = p.refused_record();
  EXPECT_EQ(testing::read_file(record), "install 0.4.0\nit was not made for this computer\n");
  EXPECT_EQ(release_refused(p.program(), "install 0.4.0\n"), "it was not made for this computer");
  EXPECT_EQ(release_refused(p.program(), "install 0.4.1\n"), std::nullopt);
  // A record an earlier version wrote holds the offer alone: it recorded only this cause.
  testing::write_file(record, "install 0.4.0\n");
  EXPECT_EQ(release_refused(p.program(), "install 0.4.0\n"), "it was not made for this computer");
  fs::remove(record);
  EXPECT_EQ(p.outside(), p.before);
}

// The whole way, twice: the first launch downloads, the release is refused for good (by the checks
// made after the download, or by the install) and the status says why, as a page reads it; the next
// launch asks the airline, finds the same offer, downloads nothing and says the same again (the
// refusal is no lost connection, and retrying does not help). Every release here is genuinely signed
// by the airline's key, as the 0.4.0 archive.
TEST(UpdateInstallFaults, AReleaseRefusedHereIsNamedAtTheNextLaunchAndNotDownloaded) {
  const std::string top = "trelon-acars-0.4.0-Linux/";
  const std::string folder = top + "lib/trelon-acars/";
  const std::string manifest = testing::manifest_text("0.4.0", {"trelon-acars", "resources/module.txt"});
  // The program folder's entries under `at`, with this manifest text.
  const auto program_folder = [](const std::string& at, const std::string& manifest_text) {
    return std::vector<Entry>{{at + "trelon-acars", "p", 0755},
                              {at + "resources/module.txt", "module 0.4.0\n"},
                              {at + "trelon-acars.manifest", manifest_text}};
  };
  const auto with = [](std::vector<Entry> first, const std::vector<Entry>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string cause;
    bool at_install;  // else refused by the checks made after the download
    std::string offered = "0.4.0";
  };
  const std::vector<Case> cases = {
      {"a program for another machine", testing::release_tgz("0.4.0", standin_for_another_machine()),
       "it was not made for this computer", true},
      {"no program in it",
       testing::make_tgz({{folder + "resources/module.txt", "module 0.4.0\n"},
                          {folder + "trelon-acars.manifest", testing::manifest_text("0.4.0", {"resources/module.txt"})}}),
       "its archive is faulty (the release does not hold the program)", true},
      {"a special file", testing::release_tgz("0.4.0", "p", {{"pipe", "", 0644, false, "", "", true}}),
       "its archive is faulty (the archive holds a special file)", true},
      {"a file named through a link inside the program folder",
       testing::release_tgz("0.4.0", "p", {{"extra", "", 0777, false, "../../share"}, {"extra/notes.txt", "x"}}),
       "its archive is faulty (the archive names \"" + folder + "extra/notes.txt\" through a link)", true},
      {"no manifest", testing::make_tgz({{folder + "trelon-acars", "p", 0755}}),
       "its archive is faulty (the release does not hold the program)", false},
      {"a manifest with another header",
       testing::make_tgz(program_folder(folder, "trelon-acars files\nversion 0.4.0\ntrelon-acars\n")),
       "its archive is faulty (this is not a program manifest)", false},
      {"a manifest without its last newline",
       testing::make_tgz(program_folder(folder, manifest.substr(0, manifest.size() - 1))),
       "its archive is faulty (the program manifest is cut off)", false},
      {"the signed 0.4.0 offered as 0.4.1", testing::release_tgz("0.4.0", "p"),
       "it is not the release offered (the signature is for version 0.4.0)", false, "0.4.1"},
      {"a manifest declaring 0.3.12", testing::release_tgz("0.3.12", "p"),
       "it is not the release offered (the archive holds version 0.3.12, not 0.4.0)", false},
      {"lib a link to the real tree, as tar stores it",
       testing::make_tgz(with({{top, "", 0755, true}, {top + "lib", "", 0777, false, "real"}},
                              program_folder(top + "real/trelon-acars/", manifest))),
       "its archive is faulty (the release's program folder lies behind a link)", false},
      {"the files named through lib, a link",
       testing::make_tgz(with({{top, "", 0755, true}, {top + "real/", "", 0755, true}, {top + "lib", "", 0777, false, "real"}},
                              program_folder(folder, manifest))),
       "its archive is faulty (the release's program folder lies behind a link)", false},
  };
  for (const auto& c : cases) {
    Prefix p("home/pilot/.local");
    TempDir keys;
    testing::SigningKey key(keys.path());
    fake::AirlineServer server(fake::ServerOptions{true});
    const std::string file = "trelon-acars-0.4.0-Linux.tar.gz";
    const std::string url = server.serve_file(file, c.archive);
    server.set_release(
        fake::Json{{"version", c.offered}, {"url", url}, {"signature", key.sign_release(c.archive, file, "0.4.0")}});
    const std::vector<std::string> update{"--update", server.base_url(), server.ca_file(), key.public_key()};
    const std::string message = "The update to version " + c.offered + " cannot be installed: " + c.cause +
                                ". The airline must publish one that can.";
    const std::string refused =
        R"(update-status {"state":"unavailable","reason":"refused","message":)" + json::write_compact(json::Json(message)) + "}";

    EXPECT_EQ(p.run(p.prefix / "bin" / "trelon-acars", update), 4) << c.name;
    auto first = lines(p.log);
    std::vector<std::string> told{R"(update-status {"state":"checking"})",
                                  R"(update-status {"state":"downloading","version":")" + c.offered + "\"}"};
    if (c.at_install) {
      told.push_back(R"(update-status {"state":"ready","version":")" + c.offered + "\"}");
      told.push_back(refused);
      told.push_back("failed: " + message);
    } else {
      told.push_back(refused);
      told.push_back("not ready");
    }
    ASSERT_FALSE(first.empty()) << c.name;
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()), told) << c.name;
    EXPECT_EQ(p.run(p.prefix / "bin" / "trelon-acars", update), 4) << c.name;
    auto both = lines(p.log);
    ASSERT_GE(both.size(), first.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(both.begin() + static_cast<std::ptrdiff_t>(first.size()), both.end()),
              (std::vector<std::string>{"0.3.13 " + update[0] + " " + update[1] + " " + update[2] + " " + update[3],
                                        R"(update-status {"state":"checking"})", refused, "not ready"}))
        << c.name;
    EXPECT_EQ(server.count("GET", "/api/client/update/linux/" + machine_arch() + "/0.3.13"), 2u) << c.name;
    EXPECT_EQ(server.count("GET", "/api/client/files/" + file), 1u) << c.name;
    EXPECT_EQ(p.version(), "0.3.13") << c.name;
    // The offer is recorded beside the program folder; nothing else there changed.
    auto beside = p.outside();
    EXPECT_EQ(beside.erase("home/pilot/.local/lib/.trelon-acars.refused"), 1u) << c.name;
    EXPECT_EQ(beside, p.before) << c.name;
  }
}

// What fails because of this machine (here: the files it may write are too small for the program)
// says nothing about the release: nothing is recorded, and the next pass fetches it again.
TEST(UpdateInstallFaults, AFailureOfThisMachineIsNotRecorded) {
  Prefix p("home/pilot/.local");
  const auto inside = snapshot(p.folder());
  const fs::path release = p.dir.path() / "release.tar.gz";
  testing::write_file(release, standin_release());
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit small = was;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The stand-in inherits the limit, and SIGXFSZ ignored: its writes past 1 MiB fail with EFBIG.
  const int code = p.run(p.prefix / "bin" / "trelon-acars", {"--install", release.string(), "0.4.0"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(lines(p.log).back().rfind("failed: unpacking failed: ", 0), 0u) << lines(p.log).back();
  EXPECT_FALSE(fs::exists(p.refused_record()));
  EXPECT_EQ(snapshot(p.folder()), inside);
  EXPECT_EQ(p.outside(), p.before);
}

// A mount namespace of this child's own, where it may mount: as root, or as root of a user namespace
// of its own mapped to this user. False when the system gives tests none.
bool own_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An install this machine keeps from finishing (the disk full while it unpacks, the program's file
// system read-only) leaves the copy as it was and records nothing, since the release is not at
// fault; the pilot is told the cause, and the update stays ready to install again.
TEST(UpdateInstallFaults, AnInstallThisMachineKeepsFromFinishingIsNamedAndStaysReady) {
  TempDir keys;
  testing::SigningKey key(keys.path());
  const std::string& archive = standin_release();
  const Release release{"0.4.0", "https://airline.test/files/trelon-acars-0.4.0-Linux.tar.gz",
                        key.sign_release(archive, "trelon-acars-0.4.0-Linux.tar.gz", "0.4.0")};
  struct Case {
    const char* name;
    // Makes `lib` (holding the program folder) what the case needs: false when the system cannot.
    std::function<bool(const fs::path& lib)> mount;
    std::string told;
  };
  const std::uintmax_t program_size = fs::file_size(TRELON_UPDATES_STANDIN);
  const std::vector<Case> cases = {
      {"the disk full during the install",
       [&](const fs::path& lib) {
         // Room for the running copy and a little more, not for a second one.
         const std::string size = "size=" + std::to_string(program_size / 1024 + 512) + "k";
         return ::mount("tmpfs", lib.c_str(), "tmpfs", 0, size.c_str()) == 0;
       },
       "The update could not be installed: the disk is full. Make room on it and try again."},
      {"the file system read-only",
       [](const fs::path& lib) {
         return ::mount(lib.c_str(), lib.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, lib.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       "The update could not be installed: the program's folder is on a read-only file system. Make it writable "
       "and try again."},
  };
  // The running copy, version 0.3.13.
  const auto lay_out = [](const fs::path& folder) {
    fs::create_directories(folder / "resources");
    fs::copy_file(TRELON_UPDATES_STANDIN, folder / "trelon-acars");
    testing::write_file(folder / "resources" / "module.txt", "module 0.3.13\n");
    testing::write_file(folder / "trelon-acars.manifest",
                        testing::manifest_text("0.3.13", {"trelon-acars", "resources/module.txt"}));
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path lib = root.path() / "lib";
    const fs::path folder = lib / "trelon-acars";
    // Before the mounts: a read-only bind mount shows it; a fresh file system hides it.
    lay_out(folder);
    const std::string said = in_child([&]() -> std::string {
      if (!own_mounts()) return "no mount namespace";
      if (!c.mount(lib)) return "no mount";
      if (!fs::exists(folder)) lay_out(folder);
      const fs::path exe = folder / "trelon-acars";
      const auto before = snapshot(lib);
      auto app = std::make_shared<UpdateApp>();
      app->updater.public_key = key.public_key();
      app->install = [&](std::string_view bytes, const Release& r) {
        InstallTarget target;
        target.executable = exe;
        target.version = r.version;
        target.release = release_record(r);
        target.exec = [](const fs::path&, const std::vector<std::string>&) { ::_exit(7); };
        return install_update(bytes, target);
      };
      app->refused = [&](const Release& r) { return release_refused(exe, release_record(r)); };
      app->trouble = [&](std::string_view bytes) { return install_trouble(exe, bytes); };
      Updates updates;
      updates.pending_update.set(PendingUpdate{release, archive});
      auto applied = apply_pending_update(updates, *app);
      std::string out = applied ? std::string("installed") : applied.error().message;
      if (!update_ready(updates)) out += " | nothing ready";
      if (snapshot(lib) != before) out += " | the copy changed";
      return out;
    });
    if (said == "no mount namespace") GTEST_SKIP() << "this system gives tests no mount namespace";
    EXPECT_EQ(said, c.told) << c.name;
  }
}

// A release with its manifest at the archive's top has the unpacking folder itself as the new
// program folder; mkdtemp made it 0700, and a system-wide copy must be reachable by every user. So
// must every folder in it, also those the unpacking makes for an archive that lists files only,
// which would otherwise keep the umask (an administrator's 077); the files keep their own modes.
TEST(UpdateInstall, TheNewProgramFolderIsOpenToAllUsers) {
  const std::string& program = standin_bytes();
  struct Case {
    const char* name;
    std::string archive;
    mode_t umask = 022;
  };
  const std::string files_only = testing::make_tgz(
      {{"trelon-acars-0.4.0-Linux/lib/trelon-acars/trelon-acars", testing::view_of(program), 0755},
       {"trelon-acars-0.4.0-Linux/lib/trelon-acars/resources/module.txt", "module 0.4.0\n"},
       {"trelon-acars-0.4.0-Linux/lib/trelon-acars/resources/private.txt", "the airline's own\n", 0600},
       {"trelon-acars-0.4.0-Linux/lib/trelon-acars/trelon-acars.manifest",
        testing::manifest_text("0.4.0", {"trelon-acars", "resources/module.txt", "resources/private.txt"})}});
  const std::vector<Case> cases = {
      {"manifest at the archive's top",
       testing::make_tgz({{"trelon-acars", testing::view_of(program), 0755},
                          {"resources/module.txt", "module 0.4.0\n"},
                          {"trelon-acars.manifest", testing::manifest_text("0.4.0", {"trelon-acars", "resources/module.txt"})}})},
      {"the archive's program folder 0700",
       [&] {
         Entry folder{"lib/trelon-acars/", "", 0700, true};
         return testing::make_tgz({{"lib/", "", 0755, true},
                                   folder,
                                   {"lib/trelon-acars/trelon-acars", testing::view_of(program), 0755},
                                   {"lib/trelon-acars/trelon-acars.manifest", testing::manifest_text("0.4.0", {"trelon-acars"})}});
       }()},
      {"files only, under umask 077", files_only, 077},
  };
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  for (const auto& c : cases) {
    Prefix p("usr/local");
    // The stand-in that installs inherits the umask.
    const mode_t was = ::umask(c.umask);
    const int code = p.install(c.archive, "0.4.0");
    ::umask(was);
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(p.version(), "0.4.0") << c.name;
    std::map<std::string, unsigned> modes, expected;
    modes["."] = mode_of(p.folder());
    expected["."] = 0755;
    for (const auto& e : fs::recursive_directory_iterator(p.folder())) {
      const std::string rel = e.path().lexically_relative(p.folder()).string();
      modes[rel] = mode_of(e.path());
      expected[rel] = e.is_directory() ? 0755 : rel == "resources/private.txt" ? 0600 : rel == "trelon-acars" ? 0755 : 0644;
    }
    EXPECT_EQ(modes, expected) << c.name;
  }
}

// What the passes ask before downloading: the checks the install starts with, writability included.
TEST(UpdateInstall, WhetherTheCopyIsReplaceableIsKnownBeforeTheDownload) {
  {
    Prefix p("home/pilot/.local");
    EXPECT_TRUE(replaceable(p.program()));
    testing::write_file(p.folder() / ".directory", "[Desktop Entry]\nIcon=folder-blue\n");
    auto stray = replaceable(p.program());
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().message, "the program folder holds \".directory\", which is not the program's");
  }
  {
    Prefix p("home/pilot/.local", false);
    auto old_layout = replaceable(p.prefix / "bin" / "trelon-acars");
    ASSERT_FALSE(old_layout);
    EXPECT_EQ(old_layout.error().message, "this copy of the program is not an installed program folder");
  }
  {
    // A system-wide copy the pilot runs as an ordinary user. Tests may run as root, who may write
    // anywhere: the question is then asked by a child that has become another user.
    Prefix p("usr/local");
    fs::permissions(p.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(p.prefix / "lib", fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
    const std::string expected = "\"" + (p.prefix / "lib").string() + "\" is not writable by this user";
    if (::geteuid() != 0) {
      auto other = replaceable(p.program());
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().message, expected);
    } else {
      EXPECT_EQ(in_child([&]() -> std::string {
                  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "could not become another user";
                  auto other = replaceable(p.program());
                  return other ? std::string("replaceable") : other.error().message;
                }),
                expected);
    }
  }
}

// A copy on a read-only file system (a system image, a read-only mount) is named so, not as one
// this user may not write: the child sees the prefix through a read-only bind mount of its own.
TEST(UpdateInstall, ACopyOnAReadOnlyFileSystemIsNamedSo) {
  Prefix p("usr/local");
  const std::string said = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(p.prefix.c_str(), p.prefix.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, p.prefix.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return "no read-only mount";
    }
    auto on_rom = replaceable(p.program());
    return on_rom ? std::string("replaceable") : on_rom.error().message;
  });
  if (said == "no mount namespace") GTEST_SKIP() << "this system gives tests no mount namespace";
  EXPECT_EQ(said, "\"" + (p.prefix / "lib").string() + "\" is on a read-only file system");
}

TEST(UpdateInstall, HardLinksInsideTheReleaseStayLinks) {
  Prefix p("home/pilot/.local");
  const std::string release = testing::release_tgz(
      "0.4.0", standin_bytes(),
      {{"resources/a.txt", "shared\n"}, {"resources/b.txt", "", 0644, false, "", "resources/a.txt"}});
  EXPECT_EQ(p.install(release, "0.4.0"), 0);
  EXPECT_EQ(p.version(), "0.4.0");
  struct stat a {}, b {};
  ASSERT_EQ(::lstat((p.folder() / "resources/a.txt").c_str(), &a), 0);
  ASSERT_EQ(::lstat((p.folder() / "resources/b.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(testing::read_file(p.folder() / "resources/b.txt"), "shared\n");
}

// Before the swap every file and folder of the new copy is flushed to disk.
TEST(UpdateInstall, TheNewCopyIsFlushedBeforeTheSwap) {
  Prefix p("home/pilot/.local");
  std::vector<std::string> steps;
  InstallTarget target;
  target.executable = p.program();
  target.version = "0.4.0";
  target.step = [&](std::string_view s) { steps.emplace_back(s); };
  target.exec = [](const fs::path&, const std::vector<std::string>&) { errno = ENOEXEC; };
  EXPECT_FALSE(install_update(standin_release(), target));
  const auto swap = std::find(steps.begin(), steps.end(), "swap");
  ASSERT_NE(swap, steps.end());
  for (const std::string f : {"trelon-acars", "trelon-acars.manifest", "resources", "resources/module.txt"}) {
    EXPECT_NE(std::find(steps.begin(), swap, "sync " + f), swap) << f;
  }
  // The new program did not start: the old copy is back, nothing is left beside it.
  EXPECT_EQ(p.version(), "0.3.13");
  EXPECT_EQ(p.outside(), p.before);
}

// Without RENAME_EXCHANGE the entries move one by one, the program last. A kill at any step leaves
// a program that starts, and that start ends with one whole copy and nothing beside it.
TEST(UpdateInstallInterrupted, AKillDuringTheSwapWithoutExchangeIsRecoveredAtTheNextStart) {
  const std::string release = testing::release_tgz("0.4.0", standin_bytes(), {{"resources/new.txt", "new\n"}});
  bool finished = false;
  bool saw_new = false;
  for (int at = 1; at < 100 && !finished; ++at) {
    Prefix p("home/pilot/.local");
    const int code = p.install(release, "0.4.0", {"STANDIN_NO_EXCHANGE=1", "STANDIN_KILL_AT=" + std::to_string(at)});
    finished = code != 9;
    // The next start, by the link the pilot starts it with.
    EXPECT_EQ(p.run(p.prefix / "bin" / "trelon-acars", {"next"}), 0) << "killed at step " << at;
    const std::string version = p.version();
    EXPECT_EQ(lines(p.log).back(), version + " next") << "killed at step " << at;
    auto manifest = read_manifest(testing::read_file(p.folder() / "trelon-acars.manifest"));
    ASSERT_TRUE(manifest) << "killed at step " << at;
    std::set<std::string> present;
    for (const auto& [path, what] : snapshot(p.folder())) {
      if (what != "folder" && path != "trelon-acars.manifest") present.insert(path);
    }
    EXPECT_EQ(present, manifest->files) << "killed at step " << at;
    EXPECT_EQ(testing::read_file(p.folder() / "resources/module.txt"), "module " + version + "\n");
    EXPECT_EQ(p.outside(), p.before) << "killed at step " << at;
    saw_new = saw_new || version == "0.4.0";
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_new);
}

TEST(UpdateInstallInterrupted, TheNextStartRemovesOnlyOurLeftovers) {
  Prefix p("home/pilot/.local");
  const fs::path lib = p.prefix / "lib";
  testing::write_file(lib / ".trelon-acars.update-Ab12Cd" / "top" / "big", std::string(1 << 20, 'x'));
  testing::write_file(lib / ".trelon-acars.previous" / "trelon-acars", "old copy");
  // Not ours: another name, another pattern, a link (its target stays), a plain file.
  testing::write_file(lib / ".other.update-Ab12Cd" / "x", "x");
  testing::write_file(lib / ".trelon-acars.update-short" / "x", "x");
  testing::write_file(p.dir.path() / "elsewhere" / "x", "x");
  fs::create_symlink(p.dir.path() / "elsewhere", lib / ".trelon-acars.update-Zz99Yy");
  testing::write_file(lib / ".trelon-acars.update-Qq11Ww", "a file");
  EXPECT_EQ(p.run(p.program(), {"start"}), 0);
  EXPECT_FALSE(fs::exists(lib / ".trelon-acars.update-Ab12Cd"));
  EXPECT_FALSE(fs::exists(lib / ".trelon-acars.previous"));
  for (const char* kept : {".other.update-Ab12Cd", ".trelon-acars.update-short", ".trelon-acars.update-Zz99Yy",
                           ".trelon-acars.update-Qq11Ww"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(lib / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(p.dir.path() / "elsewhere" / "x"));
}

// The whole way: the stand-in asks the fake airline, downloads and verifies the signed release,
// installs it and comes back as the new version.
TEST(UpdateInstall, EndToEndAgainstTheAirline) {
  Prefix p("home/pilot/.local");
  TempDir keys;
  testing::SigningKey key(keys.path());
  fake::AirlineServer server(fake::ServerOptions{true});
  const std::string archive = standin_release();
  const std::string file = "trelon-acars-0.4.0-Linux.tar.gz";
  const std::string url = server.serve_file(file, archive);
  server.set_release(fake::Json{{"version", "0.4.0"}, {"url", url}, {"signature", key.sign_release(archive, file, "0.4.0")}});

  EXPECT_EQ(p.run(p.prefix / "bin" / "trelon-acars", {"--update", server.base_url(), server.ca_file(), key.public_key()}), 0);
  auto logged = lines(p.log);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[1], R"(update-status {"state":"checking"})");
  EXPECT_EQ(logged[2], R"(update-status {"state":"downloading","version":"0.4.0"})");
  EXPECT_EQ(logged[3], R"(update-status {"state":"ready","version":"0.4.0"})");
  EXPECT_EQ(logged[4], "restarting");
  EXPECT_EQ(logged[5].rfind("0.4.0 --update ", 0), 0u);
  EXPECT_EQ(p.version(), "0.4.0");
  EXPECT_EQ(p.outside(), p.before);
  EXPECT_EQ(server.count("GET", "/api/client/update/linux/" + machine_arch() + "/0.3.13"), 1u);
}

}  // namespace
}  // namespace tre::api

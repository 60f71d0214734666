#pragma once
// Test pieces for client updates: a throw-away folder, a minisign key pair made with Debian's
// `minisign` tool, signing files with it (both signature forms), gzip'd tar archives written with
// libarchive, and running a program to its end.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sodium.h>

extern char** environ;

namespace tre::api::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tre-up-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// In one read: the stand-in program is tens of megabytes under the sanitizers, and a string stream
// would copy it again at every doubling of its buffer.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs `args` (program first, no shell) with extra environment entries; its exit code, or -1.
inline int run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The tools' chatter stays out of the test's output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64");
  }
  out.resize(len);
  return out;
}

// A minisign key pair made for the test (no password).
class SigningKey {
 public:
  explicit SigningKey(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (run({"minisign", "-G", "-W", "-f", "-p", pub().string(), "-s", sec().string()}) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
  }
  fs::path pub() const { return dir_ / "key.pub"; }
  fs::path sec() const { return dir_ / "key.sec"; }
  // The public key as the build setting carries it: base64 of the key file.
  std::string public_key() const { return base64(read_file(pub())); }

  // The signature file's text for `bytes`: pre-hashed ("ED") by default, or the plain "Ed" form.
  std::string sign_text(const std::string& bytes, bool prehashed = true,
                        const std::string& comment = "timestamp:1 file:release.tar.gz") const {
    const fs::path file = dir_ / ("msg-" + std::to_string(counter_++));
    write_file(file, bytes);
    std::vector<std::string> args{"minisign", "-S", "-s", sec().string(), "-m", file.string(), "-t", comment};
    if (!prehashed) args.push_back("-l");
    if (run(args) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(file.string() + ".minisig");
  }
  // The same, as the release document carries it: base64 of the signature file.
  std::string sign(const std::string& bytes, bool prehashed = true,
                   const std::string& comment = "timestamp:1 file:release.tar.gz") const {
    return base64(sign_text(bytes, prehashed, comment));
  }
  // As the airline signs its releases: the trusted comment names the archive's file and version.
  std::string sign_release(const std::string& bytes, const std::string& file, const std::string& version) const {
    return sign(bytes, true, "timestamp:1700000000\tfile:" + file + "\tversion:" + version);
  }

 private:
  fs::path dir_;
  mutable int counter_ = 0;
};

// What an archive entry holds: bytes of its own, or (view_of) bytes held elsewhere for as long as
// the archive is being made. The stand-in program is tens of megabytes under the sanitizers, and
// every copy of it costs fresh memory.
class Content {
 public:
  Content() = default;
  Content(const char* text) : own_(text) {}           // NOLINT(google-explicit-constructor)
  Content(std::string text) : own_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  std::string_view bytes() const { return view_ ? std::string_view(*view_) : std::string_view(own_); }
  friend Content view_of(const std::string& bytes);

 private:
  std::string own_;
  const std::string* view_ = nullptr;
};

inline Content view_of(const std::string& bytes) {
  Content c;
  c.view_ = &bytes;
  return c;
}

struct Entry {
  std::string path;
  Content content;
  int mode = 0644;  // folders: give 0755 for the usual layout
  bool directory = false;
  std::string symlink = {};   // a symbolic link to this target
  std::string hardlink = {};  // a hard link to this earlier entry
  bool fifo = false;          // a named pipe: a special file
};

// A gzip'd tar archive of the entries, in order. The fastest compression: the archives carry the
// stand-in program, and how small they are tests nothing.
inline std::string make_tgz(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  std::string out;
  const auto append = [](struct archive*, void* to, const void* bytes, size_t size) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    const bool data = !e.directory && !e.fifo && e.symlink.empty() && e.hardlink.empty();
    const std::string_view bytes = e.content.bytes();
    if (!e.hardlink.empty()) {
      // As tar writes a second name of a file: no type of its own, no data.
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, e.mode);
    } else if (e.fifo) {
      archive_entry_set_filetype(entry, AE_IFIFO);
      archive_entry_set_perm(entry, e.mode);
    } else if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(entry, e.mode);  // a folder's too: 0755 is given where the usual layout is meant
    }
    archive_entry_set_size(entry, data ? static_cast<la_int64_t>(bytes.size()) : 0);
    archive_write_header(a, entry);
    if (data) archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A program folder's manifest naming `files`.
inline std::string manifest_text(const std::string& version, const std::vector<std::string>& files) {
  std::string out = "trelon-acars program folder\nversion " + version + "\n";
  for (const auto& f : files) out += f + "\n";
  return out;
}

// A release as CPack packs the installed tree: one top-level folder around bin/ (a link into the
// program folder), the program folder lib/trelon-acars/ with `program` as the program, its
// resources and its manifest (declaring `version`), and share/. `more` goes into the program
// folder too and into its manifest.
inline std::string release_tgz(const std::string& version, const std::string& program,
                               const std::vector<Entry>& more = {}) {
  const std::string top = "trelon-acars-" + version + "-Linux/";
  const std::string folder = top + "lib/trelon-acars/";
  std::vector<std::string> named{"trelon-acars", "resources/module.txt"};
  std::vector<Entry> entries{
      {top, "", 0755, true},
      {top + "bin/trelon-acars", "", 0777, false, "../lib/trelon-acars/trelon-acars"},
      {folder + "trelon-acars", view_of(program), 0755},
      {folder + "resources/module.txt", "module " + version + "\n"},
  };
  for (Entry e : more) {
    if (!e.directory) named.push_back(e.path);
    e.path = folder + e.path;
    if (!e.hardlink.empty()) e.hardlink = folder + e.hardlink;
    entries.push_back(std::move(e));
  }
  entries.push_back({folder + "trelon-acars.manifest", manifest_text(version, named)});
  entries.push_back({top + "share/doc/trelon-acars/copyright", "release " + version + "\n"});
  return make_tgz(entries);
}

}  // namespace tre::api::testing

#include "api/updates_install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#ifndef TRELON_INSTALL_PROGRAM_DIR
#define TRELON_INSTALL_PROGRAM_DIR "lib/trelon-acars"
#endif
#ifndef TRELON_PROGRAM_MANIFEST
#define TRELON_PROGRAM_MANIFEST "trelon-acars.manifest"
#endif

namespace tre::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestHeader = "trelon-acars program folder";
// Inside the previous copy while entries move one by one: its presence means the move is unfinished.
constexpr const char* kJournal = ".swapping";

Error os_error(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path inside a folder: relative, no "..", "." or empty part.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// An archive entry's path: as safe_relative, but "./" before it and a "/" after a folder are usual.
std::string entry_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Reader open_archive(std::string_view archive) {
  Reader in(archive_read_new());
  if (!in) return in;
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK) in.reset();
  return in;
}

// A failure of the writer. One the system reported (no room, a write refused) is this machine's; one
// the writer decided itself, with no system error (an entry named through a link, a ".." it was
// told to refuse), is the archive's.
Error written_fail(struct archive* out, bool* fault) {
  *fault = archive_errno(out) <= 0;
  return fail(std::string("unpacking failed: ") + archive_error_string(out));
}

// Whether a folder on the way to `path` is one of the archive's links.
bool through_link(const std::string& path, const std::set<std::string>& links) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (links.count(path.substr(0, slash))) return true;
  }
  return false;
}

// `fault` is set when the archive's own content is what failed (rather than writing it here).
Status unpack(std::string_view archive, const fs::path& into, bool* fault) {
  Reader in = open_archive(archive);
  std::unique_ptr<struct archive, WriterCloser> out(archive_write_disk_new());
  if (!out) return fail("the unpacker did not start");
  *fault = true;
  if (!in) return fail("the archive does not open");
  // Entries are written under `into` by their full path, so absolute paths are refused per entry
  // below rather than by the writer.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // The writer refuses to write through a link too, but names the unpacking folder in its words.
  std::set<std::string> links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
    const char* name = archive_entry_pathname(entry);
    const std::string path = entry_path(name ? name : "");
    if (path.empty() || path == ".") continue;  // the archive's own folder
    if (!safe_relative(path)) return fail("the archive holds a path outside its folder");
    if (through_link(path, links)) return fail("the archive names \"" + path + "\" through a link");
    // A hard link carries no file type of its own: it becomes a link to a file unpacked before it,
    // which must lie inside the tree too.
    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string target = entry_path(hard);
      if (!safe_relative(target)) return fail("the archive holds a link outside its folder");
      if (through_link(target, links)) return fail("the archive names \"" + target + "\" through a link");
      archive_entry_set_hardlink(entry, (into / target).c_str());
      links.erase(path);
    } else {
      const auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return fail("the archive holds a special file");
      if (type == AE_IFLNK) {
        links.insert(path);
      } else {
        links.erase(path);
      }
    }
    archive_entry_set_pathname(entry, (into / path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return written_fail(out.get(), fault);
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return written_fail(out.get(), fault);
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return written_fail(out.get(), fault);
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return written_fail(out.get(), fault);
  }
  return {};
}

// The places a release may hold its program folder at: the tree itself, or the program folder's
// path below it, each with or without one top-level folder around the tree.
std::vector<std::string> manifest_places(std::string_view top) {
  const std::string in_tree = std::string(program_folder_in_tree()) + "/" + std::string(manifest_name());
  std::vector<std::string> out{std::string(manifest_name()), in_tree};
  if (!top.empty()) {
    out.push_back(std::string(top) + "/" + std::string(manifest_name()));
    out.push_back(std::string(top) + "/" + in_tree);
  }
  return out;
}

// Every folder from `unpacked` down to `folder` is a real folder of the unpacked tree: a link among
// them (an archive's `lib` pointing at another program folder) would make the swap move that
// folder, wherever it is.
bool within_tree(const fs::path& unpacked, const fs::path& folder) {
  fs::path at = unpacked;
  for (const fs::path& part : folder.lexically_relative(unpacked)) {
    at /= part;
    if (!is_real_folder(at)) return false;
  }
  return true;
}

Result<fs::path> new_folder_in(const fs::path& unpacked) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) children.push_back(e.path());
  std::string top;
  if (children.size() == 1 && is_real_folder(children.front())) top = children.front().filename().string();
  for (const std::string& place : manifest_places(top)) {
    const fs::path manifest = unpacked / place;
    if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) continue;
    if (!within_tree(unpacked, manifest.parent_path())) return fail("the release's program folder lies behind a link");
    return manifest.parent_path();
  }
  return fail("the release does not hold the program");
}

// Whether every entry of the folder is named by its manifest (folders: on a named path) and, with
// `whole`, every named path is there too: the mismatch found, or none. A folder that cannot be read
// is an error of its own, which says nothing about what the folder holds.
Result<std::optional<Error>> manifest_mismatch(const fs::path& folder, const Manifest& manifest, bool whole) {
  std::set<std::string> folders;
  for (const std::string& file : manifest.files) {
    for (fs::path p = fs::path(file).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.string());
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return fail("the program folder cannot be read: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("the program folder cannot be read: " + ec.message());
    const std::string rel = it->path().lexically_relative(folder).string();
    const auto st = it->symlink_status(ec);
    if (fs::is_directory(st)) {
      if (!folders.count(rel)) return std::optional<Error>(fail("the program folder holds \"" + rel + "\", which is not the program's"));
      continue;
    }
    if (rel == manifest_name()) continue;
    if (!manifest.files.count(rel) || !(fs::is_regular_file(st) || fs::is_symlink(st))) {
      return std::optional<Error>(fail("the program folder holds \"" + rel + "\", which is not the program's"));
    }
  }
  if (whole) {
    for (const std::string& file : manifest.files) {
      if (!exists_here(folder / file)) return std::optional<Error>(fail("the release lacks \"" + file + "\""));
    }
  }
  return std::optional<Error>();
}

Status matches_manifest(const fs::path& folder, const Manifest& manifest, bool whole) {
  auto mismatch = manifest_mismatch(folder, manifest, whole);
  if (!mismatch) return mismatch.error();
  if (*mismatch) return **mismatch;
  return {};
}

Result<Manifest> folder_manifest(const fs::path& folder) {
  const fs::path path = folder / manifest_name();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return fail("the folder carries no program manifest");
  return read_manifest(read_whole(path));
}

Status sync_path(const fs::path& p, bool folder) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return os_error("\"" + p.string() + "\" could not be flushed");
  const int r = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (r != 0) return os_error("\"" + p.string() + "\" could not be flushed");
  return {};
}

// Flushes every file and folder of the tree, so that no power loss after the swap finds a program
// folder whose files are still only in memory. Links are kept by their folder's flush.
Status sync_tree(const fs::path& tree, const InstallTarget& target) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) continue;
    if (target.step) target.step("sync " + it->path().lexically_relative(tree).string());
    if (auto s = sync_path(it->path(), fs::is_directory(st)); !s) return s;
  }
  if (ec) return fail("the new folder cannot be read: " + ec.message());
  return sync_path(tree, true);
}

// Every folder of the tree 0755; the files keep the modes the archive gave them.
Status open_to_all(const fs::path& tree) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::is_directory(it->symlink_status(ec))) continue;
    if (::chmod(it->path().c_str(), 0755) != 0) return os_error("the new folder could not be opened to all users");
  }
  if (ec) return fail("the new folder cannot be read: " + ec.message());
  if (::chmod(tree.c_str(), 0755) != 0) return os_error("the new folder could not be opened to all users");
  return {};
}

void step(const InstallTarget& target, std::string_view name) {
  if (target.step) target.step(name);
}

std::vector<std::string> top_entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Puts the copy kept in `aside` back into `folder`: its entries replace theirs, entries its
// manifest does not name go, and its program file comes back last. Renames only, but for the
// entries that go.
void put_back(const fs::path& folder, const fs::path& aside, const std::string& program) {
  for (const std::string& name : top_entries(aside)) {
    if (name == kJournal || name == program) continue;
    remove_quietly(folder / name);
    (void)::rename((aside / name).c_str(), (folder / name).c_str());
  }
  if (auto manifest = folder_manifest(folder)) {
    for (const std::string& name : top_entries(folder)) {
      if (name == program || name == manifest_name()) continue;
      bool named = false;
      for (const std::string& file : manifest->files) {
        named = named || file == name || file.starts_with(name + "/");
      }
      if (!named) remove_quietly(folder / name);
    }
  }
  if (exists_here(aside / program)) (void)::rename((aside / program).c_str(), (folder / program).c_str());
  remove_quietly(aside);
  (void)sync_path(folder.parent_path(), true);
}

// Without RENAME_EXCHANGE: the old entries move aside, the new ones in, the program's own file
// last in one rename, so that whichever copy holds it starts and finds the journal.
Status move_entries(const fs::path& fresh, const fs::path& folder, const fs::path& aside, const std::string& program,
                    const InstallTarget& target) {
  std::error_code ec;
  if (!fs::create_directory(aside, ec)) return fail("no room beside the program for its old copy");
  {
    const fs::path journal = aside / kJournal;
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("the swap could not be recorded");
    const int r = ::fsync(fd);
    ::close(fd);
    if (r != 0) return os_error("the swap could not be recorded");
  }
  if (auto s = sync_path(aside, true); !s) return s;
  if (auto s = sync_path(folder.parent_path(), true); !s) return s;
  auto undo = [&](Error e) {
    put_back(folder, aside, program);
    return e;
  };
  for (const std::string& name : top_entries(folder)) {
    if (name == program) continue;
    step(target, "aside " + name);
    if (::rename((folder / name).c_str(), (aside / name).c_str()) != 0) return undo(os_error("the old copy could not be moved aside"));
  }
  for (const std::string& name : top_entries(fresh)) {
    if (name == program) continue;
    step(target, "in " + name);
    if (::rename((fresh / name).c_str(), (folder / name).c_str()) != 0) return undo(os_error("the new copy could not be moved in"));
  }
  step(target, "keep " + program);
  if (::link((folder / program).c_str(), (aside / program).c_str()) != 0) return undo(os_error("the old program could not be kept"));
  for (const fs::path& f : {folder, aside}) {
    if (auto s = sync_path(f, true); !s) return undo(s.error());
  }
  step(target, "switch");
  if (::rename((fresh / program).c_str(), (folder / program).c_str()) != 0) return undo(os_error("the program could not be switched"));
  if (auto s = sync_path(folder, true); !s) return undo(s.error());
  step(target, "done");
  if (::unlink((aside / kJournal).c_str()) != 0) return os_error("the swap could not be closed");
  (void)sync_path(aside, true);
  return {};
}

struct Beside {
  fs::path folder;    // the program folder
  fs::path previous;  // the old copy after an update: .<name>.previous
  fs::path refused;   // the release an install refused for good: .<name>.refused
  std::string hidden;  // ".<name>"
};

Beside beside(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const std::string hidden = "." + folder.filename().string();
  return {folder, folder.parent_path() / (hidden + ".previous"), folder.parent_path() / (hidden + ".refused"),
          hidden};
}

// What the kernel needs to run a program: the ELF class, byte order and machine of its header.
struct ElfKind {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
  bool operator==(const ElfKind&) const = default;
};

std::optional<ElfKind> elf_kind(const fs::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<unsigned char, 20> head{};
  const ssize_t got = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(head.size()) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfKind kind{head[EI_CLASS], head[EI_DATA], 0};
  // e_machine follows e_ident (16 bytes) and e_type (2), in the file's own byte order.
  kind.machine = kind.data == ELFDATA2MSB ? static_cast<std::uint16_t>(head[18] << 8 | head[19])
                                          : static_cast<std::uint16_t>(head[19] << 8 | head[18]);
  return kind;
}

// The new program must run where this one runs: one built for another machine fails to start only
// after the swap (ENOEXEC), and would be put back and tried again at every launch.
Status runs_here(const fs::path& program) {
  const auto running = elf_kind("/proc/self/exe");
  if (!running) return {};  // nothing to compare with: the start after the swap decides
  const auto fresh = elf_kind(program);
  if (!fresh) return fail("the release's program is not a program for this machine");
  if (*fresh != *running) {
    return fail("the release's program is for another machine (ELF machine " + std::to_string(fresh->machine) +
                ", this one is " + std::to_string(running->machine) + ")");
  }
  return {};
}

// Best effort: without the record the release is only downloaded and refused again. The cause is
// one line after the offer's.
void remember_refused(const Beside& b, const std::string& release, std::string cause) {
  std::replace(cause.begin(), cause.end(), '\n', ' ');
  const std::string record = release + cause + "\n";
  const fs::path temp = b.refused.string() + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(temp, b.refused, ec);
  if (!written || ec) fs::remove(temp, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Ours: a real folder, owned by this user, named .<name>.update-XXXXXX as mkdtemp makes it.
bool our_unpacking_folder(const fs::path& p, const std::string& hidden) {
  const std::string name = p.filename().string();
  const std::string prefix = hidden + ".update-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : std::string_view(name).substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool ours(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void default_exec(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

}  // namespace

std::string_view program_folder_in_tree() { return TRELON_INSTALL_PROGRAM_DIR; }
std::string_view manifest_name() { return TRELON_PROGRAM_MANIFEST; }

Result<Manifest> read_manifest(std::string_view text) {
  Manifest m;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fail("the program manifest is cut off");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++line_no;
    if (line_no == 1) {
      if (line != kManifestHeader) return fail("this is not a program manifest");
    } else if (line_no == 2) {
      if (!line.starts_with("version ") || line.size() == 8) return fail("the program manifest names no version");
      m.version = line.substr(8);
    } else {
      if (!safe_relative(line) || line == manifest_name()) return fail("the program manifest names a path outside its folder");
      if (!m.files.emplace(line).second) return fail("the program manifest names a path twice");
    }
  }
  if (line_no < 2) return fail("the program manifest names no version");
  return m;
}

Result<std::string> archive_version(std::string_view archive) {
  Reader in = open_archive(archive);
  if (!in) return fail("the archive does not open");
  std::string first_top;
  std::vector<std::pair<std::string, std::string>> manifests;  // path, text
  std::set<std::string> links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
    const char* name = archive_entry_pathname(entry);
    const std::string path = entry_path(name ? name : "");
    if (path.ends_with(std::string(manifest_name())) && archive_entry_filetype(entry) == AE_IFREG &&
        archive_entry_size(entry) <= (1 << 20)) {
      std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
      if (archive_read_data(in.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size())) {
        return fail("the archive is damaged");
      }
      manifests.emplace_back(path, std::move(text));
    }
    if (archive_entry_filetype(entry) == AE_IFLNK && !archive_entry_hardlink(entry)) {
      links.insert(path);
    } else {
      links.erase(path);
    }
    const std::size_t slash = path.find('/');
    if (first_top.empty()) first_top = path.substr(0, slash);
  }
  // The install takes the program folder only where every folder on the way is a real one: a link
  // there points out of the release, whether its files are named through it or lie elsewhere.
  const std::vector<std::string> places = manifest_places(first_top);
  for (const std::string& place : places) {
    for (const auto& [path, text] : manifests) {
      if (path != place) continue;
      if (through_link(place, links)) return fail("the release's program folder lies behind a link");
      auto manifest = read_manifest(text);
      if (!manifest) return manifest.error();
      return manifest->version;
    }
  }
  for (const std::string& place : places) {
    if (through_link(place, links)) return fail("the release's program folder lies behind a link");
  }
  return fail("the release does not hold the program");
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program could not be found");
  return exe;
}

bool installed_by_package_manager(const fs::path& folder, const fs::path& package_lists) {
  const std::string package = folder.filename().string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(package_lists, ec)) {
    const std::string name = e.path().filename().string();
    if (name != package + ".list" && !(name.starts_with(package + ":") && name.ends_with(".list"))) continue;
    std::istringstream lines(read_whole(e.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line == folder.string()) return true;
    }
  }
  return false;
}

Result<fs::path> updatable_folder(const fs::path& executable, const fs::path& package_lists) {
  const fs::path folder = executable.parent_path();
  if (folder.empty() || folder == folder.root_path()) return fail("this copy of the program has no folder of its own");
  auto manifest = folder_manifest(folder);
  if (!manifest) return fail("this copy of the program is not an installed program folder");
  if (!manifest->files.count(executable.filename().string())) {
    return fail("the program folder's manifest does not name the program");
  }
  if (installed_by_package_manager(folder, package_lists)) {
    return fail("this copy belongs to the system's package manager, which updates it");
  }
  if (auto s = matches_manifest(folder, *manifest, false); !s) return s.error();
  return folder;
}

std::optional<std::string> release_refused(const fs::path& executable, std::string_view release) {
  const fs::path path = beside(executable).refused;
  std::error_code ec;
  if (release.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  const std::string record = read_whole(path);
  if (!record.starts_with(release)) return std::nullopt;
  std::string_view cause = std::string_view(record).substr(release.size());
  // Records of earlier versions hold the offer alone, and they recorded only this cause.
  if (cause.empty()) return std::string(kNotMadeForThisComputer);
  if (!cause.ends_with('\n') || cause.find('\n') != cause.size() - 1) return std::nullopt;
  cause.remove_suffix(1);
  return std::string(cause);
}

void record_refused(const fs::path& executable, std::string_view release, std::string cause) {
  if (!release.empty()) remember_refused(beside(executable), std::string(release), std::move(cause));
}

InstallTrouble install_trouble(const fs::path& executable, std::string_view archive) {
  const fs::path folder = executable.parent_path();
  // The unpacking goes beside the program folder, the swap into it.
  struct statvfs around {}, in {};
  if (::statvfs(folder.parent_path().c_str(), &around) != 0) return InstallTrouble::Other;
  if ((around.f_flag & ST_RDONLY) || (::statvfs(folder.c_str(), &in) == 0 && (in.f_flag & ST_RDONLY))) {
    return InstallTrouble::ReadOnly;
  }
  // What the unpacking needs there: every entry at least one block, every file its blocks.
  Reader reader = open_archive(archive);
  if (!reader) return InstallTrouble::Other;
  const std::uint64_t block = around.f_frsize ? around.f_frsize : 4096;
  std::uint64_t blocks = 0;
  std::uint64_t entries = 0;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    const la_int64_t size = archive_entry_size(entry);
    blocks += 1 + (size > 0 ? (static_cast<std::uint64_t>(size) + block - 1) / block : 0);
    ++entries;
  }
  const bool no_blocks = around.f_bavail < blocks;
  const bool no_inodes = around.f_files != 0 && around.f_favail < entries;
  return no_blocks || no_inodes ? InstallTrouble::NoRoom : InstallTrouble::Other;
}

Status replaceable(const fs::path& executable, const fs::path& package_lists) {
  auto folder = updatable_folder(executable, package_lists);
  if (!folder) return folder.error();
  // The swap writes the folder the program folder lies in (the unpacking folder, the exchange, the
  // old copy kept beside it) and, without the exchange, the program folder itself.
  for (const fs::path& p : {folder->parent_path(), *folder}) {
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      if (errno == EROFS) return fail("\"" + p.string() + "\" is on a read-only file system");
      return fail("\"" + p.string() + "\" is not writable by this user");
    }
  }
  return {};
}

void recover_interrupted_update(const fs::path& executable) {
  const Beside b = beside(executable);
  if (!exists_here(b.previous / kJournal) || !ours(b.previous)) return;
  const std::string program = executable.filename().string();
  // The program's file switches last: once the folder holds another one than the kept copy, every
  // other entry had moved and only the journal is left to close.
  if (exists_here(b.previous / program) && !same_file(b.previous / program, b.folder / program)) {
    (void)::unlink((b.previous / kJournal).c_str());
    return;
  }
  put_back(b.folder, b.previous, program);
}

void remove_update_leftovers(const fs::path& executable) {
  const Beside b = beside(executable);
  if (exists_here(b.previous / kJournal)) return;  // an unfinished swap is recovery's, not ours
  if (!folder_manifest(b.folder)) return;          // not an installed program folder: nothing beside it is ours
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(b.folder.parent_path(), ec)) {
    if ((e.path() == b.previous && ours(e.path())) || our_unpacking_folder(e.path(), b.hidden)) remove_quietly(e.path());
  }
}

Status install_update(std::string_view archive, const InstallTarget& target) {
  const fs::path exe = target.executable;
  if (auto checked = replaceable(exe, target.package_lists); !checked) return checked;
  const Beside b = beside(exe);
  const std::string program = exe.filename().string();
  remove_update_leftovers(exe);
  if (exists_here(b.previous)) return fail("the previous copy beside the program could not be removed");

  std::string pattern = (b.folder.parent_path() / (b.hidden + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("no room for the new version beside the program");
  const fs::path staging = pattern;
  auto abandon = [&](Error e) {
    remove_quietly(staging);
    return e;
  };
  // What the signed bytes themselves decide fails the same way at every try: the offer is recorded,
  // with what was wrong, and not downloaded again. Failures of this machine (room, writing) are not.
  auto refuse = [&](Error e, std::string cause) {
    if (!target.release.empty()) remember_refused(b, target.release, std::move(cause));
    return abandon(std::move(e));
  };
  auto faulty = [&](Error e) {
    std::string cause = std::string(kFaultyArchive) + " (" + e.message + ")";
    return refuse(std::move(e), std::move(cause));
  };
  bool archive_fault = false;
  if (auto unpacked = unpack(archive, staging, &archive_fault); !unpacked) {
    return archive_fault ? faulty(unpacked.error()) : abandon(unpacked.error());
  }
  auto found = new_folder_in(staging);
  if (!found) return faulty(found.error());
  const fs::path fresh = *found;
  auto manifest = folder_manifest(fresh);
  if (!manifest) return faulty(manifest.error());
  if (manifest->version != target.version) {
    return faulty(fail("the release holds version " + manifest->version + ", not " + target.version));
  }
  auto mismatch = manifest_mismatch(fresh, *manifest, true);
  if (!mismatch) return abandon(mismatch.error());
  if (*mismatch) return faulty(**mismatch);
  struct stat st {};
  if (::lstat((fresh / program).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return faulty(fail("the release does not hold the program"));
  }
  if (::access((fresh / program).c_str(), X_OK) != 0) return faulty(fail("the release's program is not executable"));
  if (auto runs = runs_here(fresh / program); !runs) return refuse(runs.error(), std::string(kNotMadeForThisComputer));
  // Every user of a system-wide copy must reach the program: the folder may be the unpacking folder
  // itself (a release with its manifest at the top), made 0700 by mkdtemp, and the folders the
  // unpacking made on the way to the archive's files keep the umask (0700 under umask 077).
  if (auto opened = open_to_all(fresh); !opened) return abandon(opened.error());
  if (auto synced = sync_tree(fresh, target); !synced) return abandon(synced.error());

  step(target, "swap");
  bool exchanged = false;
  if (target.exchange &&
      ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, b.folder.c_str(), RENAME_EXCHANGE) == 0) {
    exchanged = true;
  } else if (target.exchange && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return abandon(os_error("the folders could not be swapped"));
  }
  if (exchanged) {
    // `fresh` now holds the old copy: keep it aside until the new program runs.
    if (::rename(fresh.c_str(), b.previous.c_str()) != 0) {
      Error e = os_error("the old copy could not be moved aside");
      (void)::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, b.folder.c_str(), RENAME_EXCHANGE);
      return abandon(e);
    }
  } else if (auto moved = move_entries(fresh, b.folder, b.previous, program, target); !moved) {
    return abandon(moved.error());
  }
  (void)sync_path(b.folder.parent_path(), true);
  remove_quietly(staging);

  if (target.before_restart) target.before_restart();
  if (target.exec) {
    target.exec(exe, target.args);
  } else {
    default_exec(exe, target.args);
  }
  // Still here: the new program did not start. Put the old copy back.
  Error e = os_error("the new version did not start");
  if (exchanged && ::renameat2(AT_FDCWD, b.previous.c_str(), AT_FDCWD, b.folder.c_str(), RENAME_EXCHANGE) == 0) {
    remove_quietly(b.previous);
  } else {
    put_back(b.folder, b.previous, program);
  }
  return e;
}

}  // namespace tre::api

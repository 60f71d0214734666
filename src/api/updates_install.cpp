#include "api/updates_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tre::api {

namespace fs = std::filesystem;

namespace {

Error os_error(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// An entry's path inside the archive, refused when it could land outside the folder.
bool safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  fs::path p(path);
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

Status unpack(std::string_view archive, const fs::path& into) {
  std::unique_ptr<struct archive, ArchiveCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriterCloser> out(archive_write_disk_new());
  if (!in || !out) return fail("the unpacker did not start");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entries are written under `into` by their full path, so absolute paths are refused per entry
  // below rather than by the writer.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return fail(std::string("the archive does not open: ") + archive_error_string(in.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
    const char* name = archive_entry_pathname(entry);
    std::string_view path = name ? name : "";
    if (path == "." || path == "./") continue;
    if (!safe_entry_path(path)) return fail("the archive holds a path outside its folder");
    // Links inside the tree are kept; a hard link must point inside it too.
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!safe_entry_path(hard)) return fail("the archive holds a link outside its folder");
      archive_entry_set_hardlink(entry, (into / hard).c_str());
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail("the archive holds a special file");
    }
    archive_entry_set_pathname(entry, (into / path).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(std::string("unpacking failed: ") + archive_error_string(out.get()));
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
          return fail(std::string("unpacking failed: ") + archive_error_string(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(std::string("unpacking failed: ") + archive_error_string(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(std::string("unpacking failed: ") + archive_error_string(out.get()));
  }
  return {};
}

// The unpacked tree: the folder itself, or its one folder when the archive wraps the tree in one.
fs::path tree_in(const fs::path& unpacked, const fs::path& program_in_tree) {
  std::error_code ec;
  if (fs::exists(unpacked / program_in_tree, ec)) return unpacked;
  fs::path only;
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) {
    ++count;
    only = e.path();
  }
  if (count == 1 && fs::is_directory(fs::symlink_status(only, ec))) return only;
  return unpacked;
}

Status check_tree(const fs::path& tree, const fs::path& program_in_tree) {
  std::error_code ec;
  const fs::path program = tree / program_in_tree;
  auto st = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(st)) return fail("the release does not hold the program");
  if (::access(program.c_str(), X_OK) != 0) return fail("the release's program is not executable");
  return {};
}

// Exchanges two paths in one step; where the file system cannot, moves `from` aside first.
Status swap_folders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return os_error("the folders could not be swapped");
  const fs::path aside = a.string() + ".swap";
  if (::rename(b.c_str(), aside.c_str()) != 0) return os_error("the folders could not be swapped");
  if (::rename(a.c_str(), b.c_str()) != 0) {
    Error e = os_error("the folders could not be swapped");
    (void)::rename(aside.c_str(), b.c_str());
    return e;
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) return os_error("the old folder could not be moved");
  return {};
}

void default_exec(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program could not be found");
  return exe;
}

Status install_update(std::string_view archive, const InstallTarget& target) {
  const fs::path exe = target.executable;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin" || !bin.has_parent_path()) {
    return fail("this copy of the program is not an installed folder");
  }
  const fs::path root = bin.parent_path();
  const fs::path parent = root.parent_path();
  const fs::path program_in_tree = fs::path("bin") / exe.filename();
  const std::string hidden = "." + root.filename().string();
  const fs::path previous = parent / (hidden + ".previous");
  remove_quietly(previous);  // what the last update left behind

  std::string pattern = (parent / (hidden + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("no room for the new version beside the program");
  const fs::path staging = pattern;

  auto abandon = [&](Error e) {
    remove_quietly(staging);
    return e;
  };
  if (auto unpacked = unpack(archive, staging); !unpacked) return abandon(unpacked.error());
  const fs::path tree = tree_in(staging, program_in_tree);
  if (auto checked = check_tree(tree, program_in_tree); !checked) return abandon(checked.error());

  if (auto swapped = swap_folders(tree, root); !swapped) return abandon(swapped.error());
  // `tree` now holds the old copy: keep it aside until the new program runs.
  if (::rename(tree.c_str(), previous.c_str()) != 0) {
    Error e = os_error("the old copy could not be moved aside");
    (void)swap_folders(tree, root);
    return abandon(e);
  }
  remove_quietly(staging);

  if (target.before_restart) target.before_restart();
  if (target.exec) {
    target.exec(exe, target.args);
  } else {
    default_exec(exe, target.args);
  }
  // Still here: the new program did not start. Put the old copy back.
  Error e = os_error("the new version did not start");
  if (swap_folders(previous, root)) remove_quietly(previous);
  return e;
}

}  // namespace tre::api

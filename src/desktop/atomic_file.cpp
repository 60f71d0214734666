/*
 * Writes a file by filling a temporary sibling named after the target and this process's id,
 * forcing it to disk, renaming it over the target and then syncing the folder. Readers therefore
 * see either the old text or the whole new one. The reader returns a file's full contents, or
 * nothing when it cannot be read.
 */
#include "desktop/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace tre::desktop {
namespace fs = std::filesystem;

namespace {
Error write_error(const fs::path& target, int err) {
  return Error(fmt::format("Could not write {}: {}.", target.string(), std::strerror(err)));
}
}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return write_error(target, ec.value());

  const fs::path temp = target.parent_path() / fmt::format(".{}.tmp-{}", target.filename().string(), getpid());
  // O_NOFOLLOW refuses to open through a symbolic link at the temporary name, and O_TRUNC clears
  // what an earlier run with the same process id left there.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return write_error(target, errno);
  const char* data = text.data();
  std::size_t left = text.size();
  int err = 0;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short write just advances data and left,
      // so the loop ends only when every byte is out or an error occurs.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  // The first error of write, fsync, close or rename is the one reported, and the temporary file
  // is removed so none is left beside the target.
  if (err != 0) {
    unlink(temp.c_str());
    return write_error(target, err);
  }
  // The rename itself reaches the disk with the folder.
  const int dir = open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace tre::desktop

#include "core/fs.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tre::fs {

namespace {

std::string reason(int err) { return std::generic_category().message(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("Could not read {}: {}.", path.string(), reason(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Could not read {}: {}.", path.string(), reason(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status create_folders(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Could not create the folder {}: {}.", folder.string(), ec.message()));
  return {};
}

Status write_file_atomic(const stdfs::path& target, std::string_view data, const stdfs::path& temp) {
  auto failed = [&](const stdfs::path& p, int err) {
    return fail(fmt::format("Could not write {}: {}.", p.string(), reason(err)));
  };
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failed(temp, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(temp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed(temp, errno);
  if (fd.close() != 0) return failed(temp, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(target, errno);

  // Make the rename itself durable; a folder that cannot be opened or synced is not an error
  // worth failing a finished write for.
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Status write_file_atomic(const stdfs::path& target, std::string_view data) {
  stdfs::path temp = target;
  temp += ".tmp";
  return write_file_atomic(target, data, temp);
}

}  // namespace tre::fs

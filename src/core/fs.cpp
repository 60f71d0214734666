#include "core/fs.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <random>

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
  auto failed = [&](int err) { return fail(fmt::format("Could not read {}: {}.", path.string(), reason(err))); };
  // Looked at before opening, and opened without waiting, so that a FIFO never blocks the open;
  // the type is checked again on the descriptor in case the name changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_regular_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status create_folders(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Could not create the folder {}: {}.", folder.string(), ec.message()));
  return {};
}

namespace {

// The file a path finally names: symbolic links are followed (relative ones from their own
// folder) until something that is not a link, or nothing, is there. A loop gives ELOOP.
Result<stdfs::path> final_target(const stdfs::path& target) {
  constexpr int kMaxLinks = 40;
  stdfs::path at = target;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) return fail(fmt::format("Could not write {}: {}.", target.string(), ec.message()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(fmt::format("Could not write {}: {}.", target.string(), reason(ELOOP)));
}

std::string random_part() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

// "name.ext" as "name-XXXXXX.ext"; a name without extension gets the random part at its end.
std::string temp_name(const stdfs::path& temp) {
  const stdfs::path name = temp.filename();
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  return fmt::format("{}-{}{}", stem.empty() ? name.string() : stem, random_part(), stem.empty() ? "" : ext);
}

}  // namespace

Status write_file_atomic(const stdfs::path& target, std::string_view data, const stdfs::path& temp) {
  auto failed = [&](const stdfs::path& p, int err) {
    return fail(fmt::format("Could not write {}: {}.", p.string(), reason(err)));
  };
  auto resolved = final_target(target);
  if (!resolved) return resolved.error();
  const stdfs::path file = *resolved;
  stdfs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";

  // A fresh name, created exclusively and never through a link: nothing planted at a guessable
  // name can redirect the write.
  constexpr int kMaxNames = 100;
  stdfs::path temp_path;
  int raw = -1;
  for (int attempt = 0; attempt < kMaxNames && raw < 0; ++attempt) {
    temp_path = folder / temp_name(temp);
    raw = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return failed(temp_path, errno);
  }
  if (raw < 0) return failed(temp_path, EEXIST);
  Fd fd(raw);
  auto drop = [&](const stdfs::path& p, int err) {
    ::unlink(temp_path.c_str());
    return failed(p, err);
  };
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return drop(temp_path, errno);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop(temp_path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return drop(temp_path, errno);
  if (fd.close() != 0) return drop(temp_path, errno);
  if (::rename(temp_path.c_str(), file.c_str()) != 0) return drop(target, errno);

  // Make the rename itself durable; a folder that cannot be opened or synced is not an error
  // worth failing a finished write for.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<bool> write_new_file(const stdfs::path& path, std::string_view data) {
  auto failed = [&](int err) {
    ::unlink(path.c_str());
    return fail(fmt::format("Could not write {}: {}.", path.string(), reason(err)));
  };
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) {
    if (errno == EEXIST) return false;
    return fail(fmt::format("Could not write {}: {}.", path.string(), reason(errno)));
  }
  Fd fd(raw);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (fd.close() != 0) return failed(errno);
  return true;
}

Status write_file_atomic(const stdfs::path& target, std::string_view data) {
  stdfs::path temp = target;
  temp += ".tmp";
  return write_file_atomic(target, data, temp);
}

}  // namespace tre::fs

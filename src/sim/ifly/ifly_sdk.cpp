#include "sim/ifly/ifly_sdk.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

namespace tre::sim::ifly {

namespace {

// A regular object of this account holding at least `bytes`.
bool ours_and_large_enough(int fd, std::size_t bytes) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_size >= static_cast<off_t>(bytes);
}

sem_t* open_lock(const IflySdkNames& names) {
  std::string name = names.mutex;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  const std::string path = names.semaphore_folder + "/sem." + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = MAP_FAILED;
  if (ours_and_large_enough(fd, sizeof(sem_t))) {
    p = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<sem_t*>(p);
}

}  // namespace

std::optional<IflySdkObjects> IflySdkObjects::open(const IflySdkNames& names) {
  // Without waiting: any account can put a FIFO under the block's name, and opening one for
  // reading would wait for a writer for ever. The checks below then refuse it.
  const int fd = ::shm_open(names.block.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (!ours_and_large_enough(fd, kBlockBytes)) {
    ::close(fd);
    return std::nullopt;
  }
  IflySdkObjects objects;
  objects.block_ = fd;
  objects.lock_ = open_lock(names);
  return objects;
}

IflySdkObjects::IflySdkObjects(IflySdkObjects&& other) noexcept
    : block_(std::exchange(other.block_, -1)), lock_(std::exchange(other.lock_, nullptr)) {}

IflySdkObjects& IflySdkObjects::operator=(IflySdkObjects&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, -1);
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

IflySdkObjects::~IflySdkObjects() { release(); }

void IflySdkObjects::release() {
  if (block_ >= 0) ::close(block_);
  if (lock_) ::munmap(lock_, sizeof(sem_t));
  block_ = -1;
  lock_ = nullptr;
}

std::optional<std::vector<std::uint8_t>> IflySdkObjects::copy(std::uint32_t wait_ms) const {
  bool held = false;
  if (lock_) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(wait_ms / 1000);
    deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000L;
    }
    int r = 0;
    do {
      r = ::sem_clockwait(lock_, CLOCK_MONOTONIC, &deadline);
    } while (r != 0 && errno == EINTR);
    held = r == 0;
  }
  std::vector<std::uint8_t> out(kBlockBytes);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(block_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (held) ::sem_post(lock_);
  if (done < out.size()) return std::nullopt;
  return out;
}

IflySendResult send_ifly_record(const IflySdkNames& names, const std::array<std::uint8_t, kCommandBytes>& record) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return IflySendResult::Busy;
  IflySendResult result = IflySendResult::NoWindow;
  for (const auto& window : names.windows) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading zero byte, then the name (no terminating zero).
    const std::size_t n = std::min(window.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, window.data(), n);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    ssize_t sent = 0;
    do {
      sent = ::sendto(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(record.size())) {
      result = IflySendResult::Sent;
      break;
    }
    if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) continue;  // no such window
    result = IflySendResult::Busy;
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace tre::sim::ifly

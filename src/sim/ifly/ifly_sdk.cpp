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

std::optional<IflySdkObjects> IflySdkObjects::open(const IflySdkNames& names) {
  const int fd = ::shm_open(names.block.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Reading past the end of a shorter object would kill the process (SIGBUS), not fail.
  void* view = nullptr;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kBlockBytes)) {
    view = ::mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (!view || view == MAP_FAILED) return std::nullopt;
  IflySdkObjects objects;
  objects.view_ = static_cast<const std::uint8_t*>(view);
  sem_t* lock = ::sem_open(names.mutex.c_str(), 0);
  objects.lock_ = lock == SEM_FAILED ? nullptr : lock;
  return objects;
}

IflySdkObjects::IflySdkObjects(IflySdkObjects&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)), lock_(std::exchange(other.lock_, nullptr)) {}

IflySdkObjects& IflySdkObjects::operator=(IflySdkObjects&& other) noexcept {
  if (this != &other) {
    release();
    view_ = std::exchange(other.view_, nullptr);
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

IflySdkObjects::~IflySdkObjects() { release(); }

void IflySdkObjects::release() {
  if (view_) ::munmap(const_cast<std::uint8_t*>(view_), kMappedBytes);
  if (lock_) ::sem_close(lock_);
  view_ = nullptr;
  lock_ = nullptr;
}

std::vector<std::uint8_t> IflySdkObjects::copy(std::uint32_t wait_ms) const {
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
  std::vector<std::uint8_t> out(view_, view_ + kBlockBytes);
  if (held) ::sem_post(lock_);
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

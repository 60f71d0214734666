#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "desktop/folders.hpp"

namespace tre::desktop {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHeader{"trelon-acars handover 2\0", 24};
constexpr char kAccepted = 'k';

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on time-out, error or a wake-up on `wake`.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = poll(fds, wake >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Reads until the peer closes its side; none on time-out, error, or more than `max` bytes.
std::optional<std::string> read_all(int fd, std::size_t max, Clock::time_point deadline, int wake) {
  std::string data;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline, wake)) return std::nullopt;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > max) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    return fail(fmt::format("The path {} is too long for the instance socket.", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

std::string launch_activation_token(const EnvReader& env) {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    // Tokens are short printable texts; anything else is not passed on.
    if (value->size() > 1024) return {};
    for (char c : *value) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return {};
    }
    return *value;
  }
  return {};
}

std::string encode_handover(const Handover& handover) {
  std::string out(kHeader);
  out += handover.activation_token;
  out += '\0';
  out += handover.cwd;
  out += '\0';
  for (const auto& arg : handover.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<Handover> decode_handover(std::string_view bytes) {
  if (bytes.size() > kMaxHandoverBytes || bytes.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  bytes.remove_prefix(kHeader.size());
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  // The activation token, the working folder and at least the program path.
  if (fields.size() < 3) return std::nullopt;
  Handover h;
  h.activation_token = std::move(fields[0]);
  h.cwd = std::move(fields[1]);
  h.args.assign(std::make_move_iterator(fields.begin() + 2), std::make_move_iterator(fields.end()));
  return h;
}

struct InstanceGuard::Impl {
  Fd lock;
  Fd listener;
  Fd wake;
  fs::path socket_path;
  InstanceTiming timing;
  uid_t allowed_uid = 0;
  std::thread thread;

  // One caller being read: what it sent so far and when it must be done.
  struct Caller {
    Fd fd;
    std::string data;
    Clock::time_point deadline;
  };
  static constexpr std::size_t kMaxCallers = 32;

  // Serves every caller at once, so one that stalls cannot hold up a real second launch.
  void serve(const MainThreadPoster& post, const std::function<void(Handover)>& on_handover) {
    std::vector<Caller> callers;
    for (;;) {
      std::vector<pollfd> fds = {{wake.get(), POLLIN, 0},
                                 {listener.get(), static_cast<short>(callers.size() < kMaxCallers ? POLLIN : 0), 0}};
      Clock::time_point next = Clock::time_point::max();
      for (const auto& c : callers) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const int timeout = next == Clock::time_point::max() ? -1 : remaining_ms(next) + 1;
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) return;

      std::vector<Caller> still;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < callers.size(); ++i) {
        Caller& c = callers[i];
        const short ev = fds[i + 2].revents;
        bool done = false, keep = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[4096];
          const ssize_t n = read(c.fd.get(), buffer, sizeof buffer);
          if (n == 0) {
            done = true;
          } else if (n < 0) {
            keep = errno == EINTR || errno == EAGAIN;
          } else {
            c.data.append(buffer, static_cast<std::size_t>(n));
            keep = c.data.size() <= kMaxHandoverBytes;
          }
        }
        if (done) {
          if (auto handover = decode_handover(c.data)) {
            write_all(c.fd.get(), std::string_view(&kAccepted, 1), now + 100ms);
            post([on_handover, h = std::move(*handover)]() mutable { on_handover(std::move(h)); });
          }
        } else if (keep && now < c.deadline) {
          still.push_back(std::move(c));
        }
      }
      callers = std::move(still);

      if (fds[1].revents & POLLIN) {
        Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn) {
          if (peer_uid(conn.get()) == allowed_uid) {
            callers.push_back({std::move(conn), {}, Clock::now() + timing.handover_limit});
          }
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          // Out of descriptors or similar: pause instead of spinning on the pending connection.
          pollfd w{wake.get(), POLLIN, 0};
          if (poll(&w, 1, 100) > 0) return;
        }
      }
    }
  }

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake.get(), &one, sizeof one);
      thread.join();
    }
    if (listener) unlink(socket_path.c_str());  // still ours: the lock is held until `lock` closes
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::listen(MainThreadPoster post, std::function<void(Handover)> on_handover) {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([impl = impl_.get(), post = std::move(post),
                               on_handover = std::move(on_handover)] { impl->serve(post, on_handover); });
}

namespace {

Result<std::unique_ptr<InstanceGuard>> become_first(Fd lock, const fs::path& socket_path,
                                                    const InstanceOptions& options, uid_t allowed) {
  auto addr = socket_address(socket_path);
  if (!addr) return addr.error();
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("Could not open the instance socket.");
  unlink(socket_path.c_str());  // left by an instance that ended without cleaning up; the lock is ours
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return fail(fmt::format("Could not listen on {}: {}.", socket_path.string(), std::strerror(errno)));
  }
  chmod(socket_path.c_str(), 0600);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("Could not open the instance socket.");

  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->lock = std::move(lock);
  impl->listener = std::move(listener);
  impl->wake = std::move(wake);
  impl->socket_path = socket_path;
  impl->timing = options.timing;
  impl->allowed_uid = allowed;
  return std::make_unique<InstanceGuard>(std::move(impl));
}

enum class Attempt { Delivered, NotListening, Refused };

Attempt hand_over(const fs::path& socket_path, const std::string& message, uid_t allowed,
                  Clock::time_point deadline) {
  auto addr = socket_address(socket_path);
  if (!addr) return Attempt::Refused;
  // Non-blocking from the start: a blocking connect waits, without any limit, for a place in the
  // running instance's queue of pending connections, which a stuck instance never frees. Without
  // one (EAGAIN) this launch tries again, like one that finds nobody listening yet.
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Attempt::Refused;
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Attempt::NotListening;
  }
  // The listener must be this user's own program, not something that took over the socket path.
  if (peer_uid(sock.get()) != allowed) return Attempt::Refused;
  if (!write_all(sock.get(), message, deadline)) return Attempt::Refused;
  shutdown(sock.get(), SHUT_WR);
  auto answer = read_all(sock.get(), 1, deadline, -1);
  return answer && *answer == std::string(1, kAccepted) ? Attempt::Delivered : Attempt::Refused;
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const InstanceOptions& options, const Handover& mine) {
  auto folder = ensure_private_folder(options.folder);
  if (!folder) return folder.error();
  const uid_t allowed = options.peer_uid == static_cast<uid_t>(-1) ? geteuid() : options.peer_uid;
  const fs::path lock_path = options.folder / "instance.lock";
  const fs::path socket_path = options.folder / "instance.sock";
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return fail(fmt::format("Could not open {}: {}.", lock_path.string(), std::strerror(errno)));
  }
  // A lock file someone else left while the folder was open to others: its owner could hold the
  // lock for good and keep every launch handing over to nobody.
  struct stat st {};
  if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} is not a file.", lock_path.string()));
  }
  if (st.st_uid != geteuid()) {
    return fail(fmt::format("The lock file {} belongs to another user.", lock_path.string()));
  }

  // A launch with more to say than the running instance takes still brings its window forward.
  std::string message = encode_handover(mine);
  if (message.size() > kMaxHandoverBytes) {
    Handover trimmed{{mine.args.empty() ? std::string() : mine.args.front()}, {}, mine.activation_token};
    message = encode_handover(trimmed);
  }

  const auto deadline = Clock::now() + options.timing.handover_limit;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = become_first(std::move(lock), socket_path, options, allowed);
      if (!guard) return guard.error();
      return InstanceClaim{std::move(*guard), false};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(fmt::format("Could not lock {}: {}.", lock_path.string(), std::strerror(errno)));
    }
    switch (hand_over(socket_path, message, allowed, deadline)) {
      case Attempt::Delivered: return InstanceClaim{nullptr, true};
      case Attempt::Refused: return InstanceClaim{nullptr, false};
      case Attempt::NotListening: break;
    }
    // The running instance holds the lock but is not listening yet (or just ended: then the lock
    // comes free and this launch becomes the first).
    if (Clock::now() + options.timing.retry_interval >= deadline) return InstanceClaim{nullptr, false};
    std::this_thread::sleep_for(options.timing.retry_interval);
  }
}

}  // namespace tre::desktop

#include "simconnect/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace tre::simconnect {
namespace {

constexpr std::size_t kReadChunk = 65536;
// A write the server does not take within this long means it is gone or stuck.
constexpr int kWriteWaitMs = 2000;
constexpr std::uint32_t kRecvIdOpen = 2;
constexpr std::uint32_t kRecvIdQuit = 3;

// The address to connect to: a literal of either family or a host name, as the SDK's
// configuration allows. The protocol the configuration names is preferred; when the address has
// none of that family (the SDK sample's "Protocol=Ipv6" beside an IPv4 literal), the address wins,
// since it alone says where the server listens.
bool resolve(const Endpoint& endpoint, sockaddr_storage& address, socklen_t& length) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (::getaddrinfo(endpoint.address.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  const int wanted = endpoint.ipv6 ? AF_INET6 : AF_INET;
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == wanted) {
      pick = a;
      break;
    }
  }
  const bool usable = pick->ai_addrlen <= sizeof address;
  if (usable) {
    std::memcpy(&address, pick->ai_addr, pick->ai_addrlen);
    length = pick->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return usable;
}

int connect_to(const Endpoint& endpoint, int wait_ms) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!resolve(endpoint, address, length)) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, wait_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Requests are small and the link waits for their answers: do not hold them back.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const Endpoint& endpoint, const char* name, int wait_ms) {
  const int fd = connect_to(endpoint, wait_ms);
  if (fd < 0) return nullptr;
  std::unique_ptr<Connection> c(new Connection(fd));
  if (!c->write_all(wire::open_packet(name, c->sequence_++))) return nullptr;
  // The server's open message tells that a SimConnect server, not just any listener, answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!c->receiver_.has_message() && !c->dead_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{c->fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return nullptr;
    c->pull();
  }
  // Left queued: the caller gets the open message first, as from the SDK.
  const auto first = c->receiver_.peek();
  if (first.empty() || wire::read_u32(first, 8) != kRecvIdOpen) return nullptr;
  c->server_version_ = wire::read_u32(first, 4);
  return c;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::die() {
  dead_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::write_all(const wire::Bytes& bytes) {
  if (dead_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kWriteWaitMs) == 1) continue;
    }
    die();
    return false;
  }
  return true;
}

bool Connection::send(wire::PacketWriter packet) {
  if (dead_) return false;
  // A server that hung up is noticed here, not only at the next dispatch.
  pull();
  if (dead_) return false;
  return write_all(packet.finish(sequence_++));
}

void Connection::pull() {
  while (!dead_ && !receiver_.has_message()) {
    auto room = receiver_.room(kReadChunk);
    const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      receiver_.received(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    die();  // 0: the server closed the connection; otherwise a failed read
  }
}

std::span<const std::uint8_t> Connection::next() {
  pull();
  switch (receiver_.next(current_)) {
    case wire::Receiver::Next::Message: return current_;
    case wire::Receiver::Next::Malformed: die(); break;
    case wire::Receiver::Next::Incomplete: break;
  }
  if (!dead_ || quit_sent_) return {};
  // Whatever was left half-received dies with the connection.
  quit_sent_ = true;
  current_.assign(wire::kRecvHeaderBytes, 0);
  const std::uint32_t words[3] = {static_cast<std::uint32_t>(wire::kRecvHeaderBytes), server_version_, kRecvIdQuit};
  std::memcpy(current_.data(), words, sizeof words);
  return current_;
}

}  // namespace tre::simconnect

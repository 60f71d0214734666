#pragma once
// One client connection to a SimConnect server over TCP: what each handle of our libSimConnect.so
// is. Requests are sent as they are made (the server answers none of them but with an exception);
// received bytes are read only by next(), which never waits: it hands out a message only when a
// whole one has arrived.
//
// A connection that dies (the server closed it, a read or write failed, or it sent something that
// is no message) is reported once as SIMCONNECT_RECV_ID_QUIT after the last whole message, and from
// then on every request fails: the links end the connection on the quit and retry as they do when
// the simulator quits.

#include <cstdint>
#include <memory>
#include <span>

#include "simconnect/config.hpp"
#include "simconnect/wire.hpp"

namespace tre::simconnect {

class Connection {
 public:
  // Connects, sends Open and waits (at most `wait_ms`) for the server's open message, which stays
  // queued for the first next(). None when no server answered as one.
  static std::unique_ptr<Connection> open(const Endpoint& endpoint, const char* name, int wait_ms = 5000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request; false on a dead connection.
  bool send(wire::PacketWriter packet);
  // The next whole message (valid until the next call), or none; never blocks.
  std::span<const std::uint8_t> next();

  bool dead() const { return dead_; }
  // The packet id (sequence number) of the last request sent: the server's exceptions name it.
  std::uint32_t last_sent() const { return sequence_ - 1; }
  // Bytes held for the receiving side (buffer capacities), for the tests of long runs.
  std::size_t held_bytes() const { return receiver_.capacity() + current_.capacity(); }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Reads what has arrived, until a whole message is buffered or nothing more is waiting.
  void pull();
  bool write_all(const wire::Bytes& bytes);
  void die();

  int fd_ = -1;
  std::uint32_t sequence_ = 1;
  std::uint32_t server_version_ = wire::kProtocol;
  wire::Receiver receiver_;
  wire::Bytes current_;
  bool dead_ = false;
  bool quit_sent_ = false;
};

}  // namespace tre::simconnect

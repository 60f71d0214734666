// Our client's connections against a scripted server on loopback (what it sends, what it makes of
// bad, cut, slow or vanishing servers) and against the stand-in simulator for a long run.

#include "simconnect/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fakes/simconnect/fake_simconnect_control.hpp"

namespace tre::simconnect {
namespace {

using wire::Bytes;
using wire::read_u32;

constexpr std::uint32_t kOpen = 2, kQuit = 3, kEvent = 4, kData = 8;

Bytes record(std::uint32_t id, std::initializer_list<std::uint32_t> words, std::size_t extra = 0) {
  Bytes out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(12 + 4 * words.size() + extra));
  put(4);
  put(id);
  for (auto w : words) put(w);
  out.resize(out.size() + extra, 0);
  return out;
}

Bytes open_record() { return record(kOpen, {}, 296); }

// One listening socket on a free loopback port; the test plays the server on what it accepts.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
  }
  Endpoint endpoint() const { return Endpoint{false, "127.0.0.1", port_}; }

  // Accepts the client and reads its Open packet (what the client sent, whole).
  Bytes accept_open() {
    peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return read_packet();
  }
  Bytes read_packet() {
    Bytes head(16);
    if (!read_exactly(head.data(), 16)) return {};
    Bytes all = head;
    all.resize(read_u32(head, 0));
    if (all.size() > 16 && !read_exactly(all.data() + 16, all.size() - 16)) return {};
    return all;
  }
  void send(const Bytes& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  void hang_up() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  bool read_exactly(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(peer_, out + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  int listen_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// Opens a client against the scripted server, which answers the handshake with `first`.
std::unique_ptr<Connection> open_with(ScriptedServer& server, const Bytes& first, Bytes* open_packet = nullptr) {
  std::unique_ptr<Connection> client;
  std::thread t([&] { client = Connection::open(server.endpoint(), "Trelon ACARS", 3000); });
  const Bytes open = server.accept_open();
  if (open_packet) *open_packet = open;
  if (!first.empty()) server.send(first);
  else server.hang_up();
  t.join();
  return client;
}

// The client's next message, looking again for a while: the scripted server runs on this thread's
// behalf, so its bytes are normally there at the first look.
std::span<const std::uint8_t> next_of(Connection& c) {
  for (int i = 0; i < 1000; ++i) {
    auto m = c.next();
    if (!m.empty()) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

TEST(SimConnectConnection, OpensWithTheHandshakeAndHandsOutTheOpenMessageFirst) {
  ScriptedServer server;
  Bytes open;
  auto client = open_with(server, open_record(), &open);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(open.size(), 296u);
  EXPECT_EQ(read_u32(open, 8), 0xF0000001u);
  auto first = next_of(*client);
  ASSERT_EQ(first.size(), 308u);
  EXPECT_EQ(read_u32(first, 8), kOpen);
  // A request goes out framed, with the next sequence number.
  wire::PacketWriter w(wire::Packet::SubscribeToSystemEvent);
  w.u32(1).text("Pause");
  ASSERT_TRUE(client->send(std::move(w)));
  const Bytes sent = server.read_packet();
  ASSERT_EQ(sent.size(), 16u + 4 + 256);
  EXPECT_EQ(read_u32(sent, 4), 4u);
  EXPECT_EQ(read_u32(sent, 8), 0xF0000017u);
  EXPECT_EQ(read_u32(sent, 12), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 20)), "Pause");
}

TEST(SimConnectConnection, AHostNameOrAnAddressOfTheOtherProtocolIsReached) {
  // The SDK allows a host name, and its sample pairs Protocol=Ipv6 with an IPv4 literal: the
  // address says where the server listens.
  for (const Endpoint& where : {Endpoint{false, "localhost", 0}, Endpoint{true, "127.0.0.1", 0}}) {
    ScriptedServer server;
    Endpoint endpoint = where;
    endpoint.port = server.endpoint().port;
    std::unique_ptr<Connection> client;
    std::thread t([&] { client = Connection::open(endpoint, "Trelon ACARS", 3000); });
    EXPECT_EQ(server.accept_open().size(), 296u) << where.address;
    server.send(open_record());
    t.join();
    EXPECT_NE(client, nullptr) << where.address;
  }
}

TEST(SimConnectConnection, OpenFailsUnlessASimConnectServerAnswers) {
  // Nobody listens (the simulator is not running).
  EXPECT_EQ(Connection::open(Endpoint{false, "127.0.0.1", 1}, "x", 500), nullptr);
  {
    ScriptedServer server;  // hangs up without an answer
    EXPECT_EQ(open_with(server, {}), nullptr);
  }
  {
    ScriptedServer server;  // answers, but not with an open message
    EXPECT_EQ(open_with(server, record(kEvent, {0, 1, 0})), nullptr);
  }
  {
    ScriptedServer server;  // answers with something that is no message
    EXPECT_EQ(open_with(server, Bytes(12, 0xFF)), nullptr);
  }
  EXPECT_EQ(Connection::open(Endpoint{false, "not an address", 500}, "x", 500), nullptr);
}

TEST(SimConnectConnection, MalformedOrCutMessagesEndTheConnectionWithAQuit) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool hang_up;
  };
  Bytes cut = record(kData, {1, 0, 1, 0, 1, 1, 1}, 680);
  cut.resize(300);
  const Case cases[] = {
      {"a size below the header", Bytes{8, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}, false},
      {"a size beyond any message", Bytes{0xFF, 0xFF, 0xFF, 0x7F, 4, 0, 0, 0, 8, 0, 0, 0}, false},
      {"an event without its fields", record(kEvent, {}), false},
      {"object data without its header", record(kData, {1, 2}), false},
      {"a data record cut off by the server", cut, true},
      {"half a header, then the server is gone", Bytes{0x20, 0, 0}, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    auto client = open_with(server, open_record());
    ASSERT_NE(client, nullptr) << c.what;
    ASSERT_FALSE(next_of(*client).empty());  // the open message
    // A whole event before the bad bytes still reaches the caller.
    server.send(record(kEvent, {0xFFFFFFFF, 1, 1}));
    server.send(c.bytes);
    if (c.hang_up) server.hang_up();
    auto event = next_of(*client);
    ASSERT_EQ(event.size(), 24u) << c.what;
    EXPECT_EQ(read_u32(event, 8), kEvent) << c.what;
    auto quit = next_of(*client);
    ASSERT_EQ(quit.size(), 12u) << c.what;
    EXPECT_EQ(read_u32(quit, 8), kQuit) << c.what;
    EXPECT_TRUE(client->dead()) << c.what;
    // Once: after the quit there is nothing, and every request fails.
    EXPECT_TRUE(client->next().empty()) << c.what;
    EXPECT_FALSE(client->send(wire::PacketWriter(wire::Packet::CreateClientData))) << c.what;
  }
}

TEST(SimConnectConnection, ASlowServerNeverMakesTheCallerWait) {
  ScriptedServer server;
  auto client = open_with(server, open_record());
  ASSERT_NE(client, nullptr);
  ASSERT_FALSE(next_of(*client).empty());
  const Bytes data = record(kData, {1, 0, 1, 0, 1, 1, 1}, 680);
  // Byte by byte at first, then the rest: nothing is handed out until the message is whole, and
  // each look returns at once (a blocking read would hang this test).
  std::size_t sent = 0;
  while (sent + 1 < data.size()) {
    const std::size_t end = std::min(data.size() - 1, sent + (sent < 20 ? 1 : 97));
    server.send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(sent), data.begin() + static_cast<std::ptrdiff_t>(end)));
    sent = end;
    EXPECT_TRUE(client->next().empty()) << "after " << sent << " bytes";
  }
  server.send(Bytes(data.end() - 1, data.end()));
  auto whole = next_of(*client);
  ASSERT_EQ(whole.size(), data.size());
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), data.begin()));
  EXPECT_FALSE(client->dead());
}

TEST(SimConnectConnection, AnHourOfSamplesAtTwentyPerSecondHoldsNoMoreMemory) {
  fake_sc::reset();
  fake_sc::set_frame_ms(50);
  auto client = Connection::open(Endpoint{false, "127.0.0.1", fake_sc::serve_simconnect()}, "Trelon ACARS");
  ASSERT_NE(client, nullptr);
  for (const char* name : {"PLANE LATITUDE", "PLANE LONGITUDE", "PLANE ALTITUDE"}) {
    wire::PacketWriter w(wire::Packet::AddToDataDefinition);
    w.u32(1).text(name).text("degrees").u32(4).f32(0).u32(0xFFFFFFFFu);
    ASSERT_TRUE(client->send(std::move(w)));
  }
  wire::PacketWriter title(wire::Packet::AddToDataDefinition);
  title.u32(1).text("TITLE").text(nullptr).u32(9).f32(0).u32(0xFFFFFFFFu);
  ASSERT_TRUE(client->send(std::move(title)));
  wire::PacketWriter request(wire::Packet::RequestDataOnSimObject);
  request.u32(2).u32(1).u32(0).u32(2).u32(0).u32(0).u32(0).u32(0);  // every visual frame
  ASSERT_TRUE(client->send(std::move(request)));
  fake_sc::settle();

  long samples = 0;
  std::size_t held_after_a_minute = 0;
  constexpr int kSteps = 20 * 3600;
  for (int step = 1; step <= kSteps; ++step) {
    fake_sc::set_var("PLANE LATITUDE", step);
    fake_sc::advance_ms(50);
    for (auto m = client->next(); !m.empty(); m = client->next()) {
      if (read_u32(m, 8) == kData) ++samples;
    }
    if (step == 20 * 60) held_after_a_minute = client->held_bytes();
  }
  EXPECT_FALSE(client->dead());
  EXPECT_GE(samples, kSteps - 1);
  EXPECT_GT(held_after_a_minute, 0u);
  EXPECT_EQ(client->held_bytes(), held_after_a_minute);
}

}  // namespace
}  // namespace tre::simconnect

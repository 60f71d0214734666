// The stand-in server where a client could go wrong against the real simulator: names and units it
// does not know, packets of another protocol version, system event names in another letter case,
// the pause state of a new subscriber, one dwVersion on every record, and a closed socket after
// the quit. Spoken to byte by byte over a socket of the test's own, so that nothing of our client
// stands between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "simconnect/simconnect_abi.hpp"
#include "simconnect/wire.hpp"

namespace {

namespace sc = tre::sc;
namespace wire = tre::simconnect::wire;
using wire::Bytes;
using wire::Packet;
using wire::PacketWriter;

constexpr std::uint32_t kProtocol = 4;

class RawClient {
 public:
  explicit RawClient(std::uint32_t protocol = kProtocol) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fake_sc::serve_simconnect());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Bytes open = wire::open_packet("Stand-in Test", next_++);
    std::memcpy(open.data() + 4, &protocol, 4);
    write(open);
  }
  ~RawClient() { ::close(fd_); }

  // Sends one packet with the next sequence number; returns that number.
  std::uint32_t send(PacketWriter packet, std::uint32_t protocol = kProtocol) {
    Bytes bytes = packet.finish(next_);
    std::memcpy(bytes.data() + 4, &protocol, 4);
    write(bytes);
    return next_++;
  }

  // Every whole record the server has written by now; `closed` tells whether it also hung up.
  std::vector<Bytes> records() {
    fake_sc::settle();
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) break;
      std::uint8_t buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      pending_.insert(pending_.end(), buffer, buffer + n);
    }
    std::vector<Bytes> out;
    while (pending_.size() >= 12 && pending_.size() >= wire::read_u32(pending_, 0)) {
      const std::uint32_t size = wire::read_u32(pending_, 0);
      out.emplace_back(pending_.begin(), pending_.begin() + size);
      pending_.erase(pending_.begin(), pending_.begin() + size);
    }
    return out;
  }
  bool closed = false;

 private:
  void write(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  int fd_ = -1;
  std::uint32_t next_ = 1;
  Bytes pending_;
};

std::uint32_t id_of(const Bytes& record) { return wire::read_u32(record, 8); }
std::uint32_t word(const Bytes& record, std::size_t index) { return wire::read_u32(record, 12 + 4 * index); }

PacketWriter add_datum(const char* name, const char* unit, std::uint32_t type) {
  PacketWriter p(Packet::AddToDataDefinition);
  p.u32(1).text(name).text(unit).u32(type).f32(0).u32(sc::SIMCONNECT_UNUSED);
  return p;
}

PacketWriter subscribe(std::uint32_t event, const char* name) {
  PacketWriter p(Packet::SubscribeToSystemEvent);
  p.u32(event).text(name);
  return p;
}

class StandInServer : public ::testing::Test {
 protected:
  void SetUp() override { fake_sc::reset(); }
};

TEST_F(StandInServer, RefusesNamesAndUnitsTheSimulatorDoesNotKnowAndLeavesThemOut) {
  RawClient client;
  struct Case {
    const char* name;
    const char* unit;
    std::uint32_t type;
    std::uint32_t refused_argument;  // 0: accepted
  };
  const Case cases[] = {
      {"PLANE LATTITUDE", "degrees", sc::SIMCONNECT_DATATYPE_FLOAT64, 2},
      {"PLANE LATITUDE", "degres", sc::SIMCONNECT_DATATYPE_FLOAT64, 3},
      {"plane latitude", "Degrees", sc::SIMCONNECT_DATATYPE_FLOAT64, 0},
      {"GENERAL ENG COMBUSTION:2", "bool", sc::SIMCONNECT_DATATYPE_FLOAT64, 0},
      {"PLANE ALTITUDE:1", "feet", sc::SIMCONNECT_DATATYPE_FLOAT64, 2},  // takes no index
      {"TITLE", "", sc::SIMCONNECT_DATATYPE_STRING256, 0},
      {"ATC ID", "feet", sc::SIMCONNECT_DATATYPE_STRING64, 3},  // a text has no unit
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;  // packet id, argument
  for (const auto& c : cases) {
    const std::uint32_t id = client.send(add_datum(c.name, c.unit, c.type));
    if (c.refused_argument) expected.emplace_back(id, c.refused_argument);
  }
  client.send(PacketWriter(Packet::RequestDataOnSimObject)
                  .u32(1).u32(1).u32(0).u32(sc::SIMCONNECT_PERIOD_ONCE).u32(0).u32(0).u32(0).u32(0));
  const auto records = client.records();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> refused;
  std::vector<Bytes> data;
  for (const auto& r : records) {
    if (id_of(r) == sc::SIMCONNECT_RECV_ID_EXCEPTION) {
      EXPECT_EQ(word(r, 0), sc::SIMCONNECT_EXCEPTION_NAME_UNRECOGNIZED);
      refused.emplace_back(word(r, 1), word(r, 2));
    }
    if (id_of(r) == sc::SIMCONNECT_RECV_ID_SIMOBJECT_DATA) data.push_back(r);
  }
  EXPECT_EQ(refused, expected);
  // The three accepted entries only: two numbers and a 256-byte text.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].size(), 40u + 8 + 8 + 256);
  EXPECT_FALSE(client.closed);
}

TEST_F(StandInServer, ForgottenVariableIsRefusedLikeAnUnknownOne) {
  fake_sc::forget_var("TRANSPONDER STATE:1");
  RawClient client;
  const std::uint32_t id = client.send(add_datum("TRANSPONDER STATE:1", "enum", sc::SIMCONNECT_DATATYPE_FLOAT64));
  client.send(add_datum("TRANSPONDER STATE:2", "enum", sc::SIMCONNECT_DATATYPE_FLOAT64));
  std::vector<std::uint32_t> refused;
  for (const auto& r : client.records()) {
    if (id_of(r) == sc::SIMCONNECT_RECV_ID_EXCEPTION) refused.push_back(word(r, 1));
  }
  EXPECT_EQ(refused, std::vector<std::uint32_t>{id});
}

TEST_F(StandInServer, EveryPacketSpeaksTheProtocolOfItsOpen) {
  RawClient client;
  const std::uint32_t id = client.send(subscribe(1, "Pause"), 3);
  auto records = client.records();
  ASSERT_EQ(records.size(), 2u);  // the open message, then the refusal
  EXPECT_EQ(id_of(records[0]), sc::SIMCONNECT_RECV_ID_OPEN);
  EXPECT_EQ(id_of(records[1]), sc::SIMCONNECT_RECV_ID_EXCEPTION);
  EXPECT_EQ(word(records[1], 0), sc::SIMCONNECT_EXCEPTION_VERSION_MISMATCH);
  EXPECT_EQ(word(records[1], 1), id);

  // A protocol no simulator speaks is no client at all.
  RawClient stranger(9);
  EXPECT_TRUE(stranger.records().empty());
  EXPECT_TRUE(stranger.closed);
}

TEST_F(StandInServer, SystemEventsByNameInAnyCaseAndThePauseStateOnSubscribing) {
  fake_sc::pause(true);
  RawClient client;
  client.send(subscribe(7, "pause"));
  client.send(subscribe(8, "SIMSTOP"));
  const std::uint32_t unknown = client.send(subscribe(9, "NoSuchEvent"));
  auto records = client.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(id_of(records[1]), sc::SIMCONNECT_RECV_ID_EVENT);
  EXPECT_EQ(word(records[1], 1), 7u);  // uEventID
  EXPECT_EQ(word(records[1], 2), 1u);  // paused
  EXPECT_EQ(id_of(records[2]), sc::SIMCONNECT_RECV_ID_EXCEPTION);
  EXPECT_EQ(word(records[2], 1), unknown);

  fake_sc::pause(false);
  fake_sc::sim_stop();
  records = client.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(word(records[0], 1), 7u);
  EXPECT_EQ(word(records[0], 2), 0u);
  EXPECT_EQ(word(records[1], 1), 8u);
}

TEST_F(StandInServer, EveryRecordCarriesOneVersionAndTheQuitClosesTheSocket) {
  RawClient client;
  client.send(subscribe(1, "Pause"));
  client.send(add_datum("PLANE LATITUDE", "degrees", sc::SIMCONNECT_DATATYPE_FLOAT64));
  client.send(add_datum("NO SUCH VARIABLE", "degrees", sc::SIMCONNECT_DATATYPE_FLOAT64));
  client.send(PacketWriter(Packet::RequestDataOnSimObject)
                  .u32(1).u32(1).u32(0).u32(sc::SIMCONNECT_PERIOD_ONCE).u32(0).u32(0).u32(0).u32(0));
  // The server reads the packets in its own time: the quit is to follow every answer, so it waits
  // for the data record (a bounded number of reads, each ending when nothing more came).
  std::vector<Bytes> records;
  const auto answered = [&] {
    for (const auto& r : records) {
      if (id_of(r) == sc::SIMCONNECT_RECV_ID_SIMOBJECT_DATA) return true;
    }
    return false;
  };
  for (int read = 0; read < 100 && !answered(); ++read) {
    for (auto& r : client.records()) records.push_back(std::move(r));
  }
  fake_sc::close_connections();
  for (auto& r : client.records()) records.push_back(std::move(r));
  std::vector<std::uint32_t> ids;
  for (const auto& r : records) {
    ids.push_back(id_of(r));
    EXPECT_EQ(wire::read_u32(r, 4), kProtocol) << "record " << id_of(r);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{sc::SIMCONNECT_RECV_ID_OPEN, sc::SIMCONNECT_RECV_ID_EVENT,
                                             sc::SIMCONNECT_RECV_ID_EXCEPTION, sc::SIMCONNECT_RECV_ID_SIMOBJECT_DATA,
                                             sc::SIMCONNECT_RECV_ID_QUIT}));
  EXPECT_TRUE(client.closed);
}

}  // namespace

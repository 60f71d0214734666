// A link forced through a TURN server (coturn, started by the test on loopback): host candidates
// are left out, so the only path is the relay, and the monitor must call it "relayed".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rtc_test_support.hpp"

extern char** environ;

namespace tre::crew {
namespace {

using namespace std::chrono_literals;
using rtctest::next_event;

// Returns the first executable named turnserver among three fixed directories; when none is found
// the test skips rather than fails.
std::optional<std::string> find_turnserver() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/turnserver";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Binding to port zero lets the kernel pick a free loopback port, which getsockname reads back;
// the socket is closed at once, so only the number is passed on to coturn.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP connect probe on loopback: true only when something is listening on the port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One coturn on 127.0.0.1 with one long-term user, for the life of the test.
class TurnServer {
 public:
  bool start(const std::string& binary) {
    // The process id in the directory name keeps test processes running side by side from sharing
    // a user database, pidfile or log.
    dir_ = std::filesystem::temp_directory_path() / ("trelon-turn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port = free_loopback_port();
    std::vector<std::string> args = {binary,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port),
                                     "--min-port=49152",
                                     "--max-port=65535",
                                     "--lt-cred-mech",
                                     "--user=pilot:s3cret",
                                     "--realm=trelon.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     // both ends of this test live on loopback
                                     "--allow-loopback-peers",
                                     "--userdb=" + (dir_ / "turndb").string(),
                                     "--pidfile=" + (dir_ / "turn.pid").string(),
                                     "--log-file=" + (dir_ / "turn.log").string(),
                                     "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Ready once it accepts on its TCP listener (it opens the UDP one first).
    for (int i = 0; i < 500; ++i) {
      if (accepts(port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // SIGTERM lets coturn exit on its own, and waitpid reaps it before its directory is removed; the
  // error_code overload of remove_all keeps a failed removal from throwing out of the destructor.
  ~TurnServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Zero until start picks a port; the test builds the TURN URL from it.
  int port = 0;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST(RtcRelay, ALinkThroughTheTurnServerOpensAndIsReportedRelayed) {
  auto binary = find_turnserver();
  if (!binary) GTEST_SKIP() << "coturn's turnserver is not installed (scripts/setup installs it)";
  TurnServer turn;
  ASSERT_TRUE(turn.start(*binary)) << "turnserver did not start";

  rt::Runtime rt{2, 2};
  rt::ManualTimers timers;
  RtcContext ctx;
  ctx.runtime = &rt;
  ctx.timers = &timers;
  ctx.relay_only = true;
  ctx.local_addresses = {"127.0.0.1"};
  // The username and password match the --user given to coturn, so the long-term credential check
  // passes.
  std::vector<IceServerEntry> servers = {
      {{"turn:127.0.0.1:" + std::to_string(turn.port) + "?transport=udp"}, "pilot", "s3cret"}};
  {
    auto host = rtctest::open_station(rt, ctx, servers, false);
    auto guest = rtctest::open_station(rt, ctx, servers, true);
    ASSERT_TRUE(host && guest);
    rtctest::wire(rt, *guest, *host);
    auto opened = next_event(rt, guest->events);
    ASSERT_TRUE(opened) << "the relayed link did not open";
    EXPECT_EQ(opened->kind, LinkEvent::Kind::Open);
    // The host's Open is taken here so that the next host event read is the frame the guest sends.
    ASSERT_TRUE(next_event(rt, host->events));

    ASSERT_TRUE(guest->link->send(0, std::vector<std::uint8_t>{42}));
    auto frame = next_event(rt, host->events);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, std::vector<std::uint8_t>{42});

    // Each link reports Unknown until its monitor has sampled the selected path. Each round waits
    // for two sleepers on the manual clock, then moves it 500 ms; at most 200 rounds, or 100 s of
    // manual time.
    for (int i = 0; i < 200 && (guest->link->state() == PeerLinkKind::Unknown ||
                                host->link->state() == PeerLinkKind::Unknown);
         ++i) {
      timers.wait_for_sleepers(2);
      timers.advance(500ms);
    }
    EXPECT_EQ(guest->link->state(), PeerLinkKind::Relayed);
    EXPECT_EQ(host->link->state(), PeerLinkKind::Relayed);
  }
}

}  // namespace
}  // namespace tre::crew

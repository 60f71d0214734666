// The stand-in SimConnect's control channel: line commands over its UNIX socket reach the same
// cockpits the control functions see.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "simconnect/simconnect_abi.hpp"

namespace sc = tre::sc;

// Our SimConnect client's entry points, as the program reaches them.
extern "C" sc::HRESULT SimConnect_Open(sc::HANDLE*, const char*, void*, sc::DWORD, sc::HANDLE, sc::DWORD);
extern "C" sc::HRESULT SimConnect_Close(sc::HANDLE);

namespace {

namespace fs = std::filesystem;

// One client of the channel; each command returns its answer line.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  std::string line() {
    std::string out;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  std::string ask(const std::string& command) {
    send(command + "\n");
    return line();
  }

 private:
  int fd_ = -1;
};

const std::string& socket_path() {
  static const std::string path = [] {
    const std::string p = (fs::temp_directory_path() / ("stand-in-" + std::to_string(::getpid()) + ".sock")).string();
    EXPECT_TRUE(fake_sc::serve_control(p));
    return p;
  }();
  return path;
}

class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override { fake_sc::reset(); }
  static void TearDownTestSuite() { fs::remove(socket_path()); }
};

TEST_F(ControlChannel, SetsAndReadsCockpitVariables) {
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("set 0 L:XMLVAR_Baro1_Mode 2"), "ok");
  EXPECT_EQ(fake_sc::cockpit_var(0, "L:XMLVAR_Baro1_Mode"), 2.0);
  // Names may hold spaces; the value is the last word.
  EXPECT_EQ(client.ask("set 1 A:PLANE LATITUDE -37.0081"), "ok");
  EXPECT_EQ(fake_sc::cockpit_var(1, "A:PLANE LATITUDE"), -37.0081);
  EXPECT_EQ(fake_sc::cockpit_var(0, "A:PLANE LATITUDE"), std::nullopt);

  fake_sc::set_cockpit_var(1, "L:Switch \"A\"", 0.1);
  EXPECT_EQ(client.ask("get 1 L:Switch \"A\""), "value 0.1");
  EXPECT_EQ(client.ask("get 1 A:PLANE LATITUDE"), "value -37.0081");
  EXPECT_EQ(client.ask("get 0 L:Never"), "none");
  EXPECT_EQ(client.ask("watched 0"), "watched");
}

TEST_F(ControlChannel, NamesTheOpenConnections) {
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("connections"), "connections");
  sc::HANDLE first = nullptr, second = nullptr;
  ASSERT_TRUE(sc::succeeded(SimConnect_Open(&first, "Trelon ACARS", nullptr, 0, nullptr, 0)));
  ASSERT_TRUE(sc::succeeded(SimConnect_Open(&second, "Trelon ACARS Finder", nullptr, 0, nullptr, 0)));
  EXPECT_EQ(client.ask("connections"), "connections\tTrelon ACARS\tTrelon ACARS Finder");
  SimConnect_Close(first);
  EXPECT_EQ(client.ask("connections"), "connections\tTrelon ACARS Finder");
  SimConnect_Close(second);
}

TEST_F(ControlChannel, AnswersCommandsSentTogetherInOrder) {
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  client.send("set 0 L:A 1\nset 0 L:A 5\r\nget 0 L:A\n");
  EXPECT_EQ(client.line(), "ok");
  EXPECT_EQ(client.line(), "ok");
  EXPECT_EQ(client.line(), "value 5");
  // A second client is served while the first stays connected.
  Client other(socket_path());
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(other.ask("get 0 L:A"), "value 5");
}

TEST_F(ControlChannel, RefusesMalformedCommands) {
  Client client(socket_path());
  ASSERT_TRUE(client.connected());
  const std::pair<const char*, const char*> cases[] = {
      {"", "error Unknown command \"\"."},
      {"jump 0 L:A 1", "error Unknown command \"jump\"."},
      {"set x L:A 1", "error The cockpit must be a number from 0."},
      {"set -1 L:A 1", "error The cockpit must be a number from 0."},
      {"get 0", "error A variable name is needed."},
      {"set 0 L:A", "error Set needs a variable name and a value."},
      {"set 0 L:A one", "error The value must be a number."},
      {"set 0 1", "error Set needs a variable name and a value."},
  };
  for (const auto& [command, answer] : cases) EXPECT_EQ(client.ask(command), answer) << command;
  EXPECT_EQ(fake_sc::cockpit_var(0, "L:A"), std::nullopt);
  // A second channel in the same process is refused.
  EXPECT_FALSE(fake_sc::serve_control(socket_path() + ".2"));
}

}  // namespace

// The iFly 737 MAX link and source against a stand-in plugin that publishes its block through real
// POSIX shared memory (laid out by the block's rows), guards it with a named semaphore and takes
// command records on an abstract Unix datagram socket. Object names are made unique per test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "sim/crew/crew_source.hpp"
#include "sim/ifly/ifly_fields.hpp"
#include "sim/ifly/ifly_source.hpp"

namespace tre::sim::ifly {
namespace {

using crewcore::SimError;

// The plugin's side: the block, its lock and its window.
class PluginStandIn {
 public:
  PluginStandIn() {
    static int counter = 0;
    const std::string base = "/trelon-ifly-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    names.block = base + "-block";
    names.mutex = base + "-mutex";
    names.windows = {base + " iFly Plugin - MSFS2024", base + " iFly Plugin"};
  }
  ~PluginStandIn() {
    unpublish();
    if (lock_ != SEM_FAILED) {
      ::sem_close(lock_);
      ::sem_unlink(names.mutex.c_str());
    }
    if (window_ >= 0) ::close(window_);
  }

  void publish() {
    const int fd = ::shm_open(names.block.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMappedBytes)), 0);
    void* p = ::mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    view_ = static_cast<std::uint8_t*>(p);
    set_i32(0, 1);  // iFly737MAX_STATE: ready
  }
  void unpublish() {
    if (view_) ::munmap(view_, kMappedBytes);
    view_ = nullptr;
    ::shm_unlink(names.block.c_str());
  }
  void create_lock(unsigned value) {
    lock_ = ::sem_open(names.mutex.c_str(), O_CREAT, 0600, value);
    ASSERT_NE(lock_, SEM_FAILED);
  }
  // Cuts the block to `bytes` (the stand-in's own view must not be written after that).
  void truncate_block(off_t bytes) {
    const int fd = ::shm_open(names.block.c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
  }
  std::string lock_file() const { return names.semaphore_folder + "/sem." + names.mutex.substr(1); }
  // Hands an object to another account (the tests run it only with the right to do so).
  void give_away(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path; }
  std::string block_file() const { return "/dev/shm/" + names.block.substr(1); }
  int lock_value() {
    int v = -1;
    ::sem_getvalue(lock_, &v);
    return v;
  }
  // Opens the window under the given title (0: the MSFS 2024 one, 1: the older one).
  void open_window(int which = 0) {
    window_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(window_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& name = names.windows[static_cast<std::size_t>(which)];
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(window_, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
  }
  // The records received so far.
  std::vector<std::vector<std::uint8_t>> records() {
    std::vector<std::vector<std::uint8_t>> out;
    std::uint8_t buf[256];
    for (;;) {
      const ssize_t n = ::recv(window_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }

  template <class V>
  void set(std::size_t at, V v) {
    std::memcpy(view_ + at, &v, sizeof v);
  }
  void set_i32(std::size_t at, std::int32_t v) { set(at, v); }
  void set_u8(std::size_t at, std::uint8_t v) { view_[at] = v; }

  IflySdkNames names;

 private:
  std::uint8_t* view_ = nullptr;
  sem_t* lock_ = SEM_FAILED;
  int window_ = -1;
};

class PlainStub final : public crewcore::CockpitSource {
 public:
  crewcore::SimResult<double> read_var(std::string_view, std::string_view) override { return 7.0; }
  crewcore::SimResult<void> write_var(std::string_view, std::string_view, double) override { return {}; }
  crewcore::SimResult<void> execute(std::string_view) override { return {}; }
  crewcore::SimResult<void> press_step(const crewcore::Step&, std::int32_t, std::uint32_t) override { return {}; }
  std::string aircraft_title() override { return "iFly 737-8"; }
  void set_peer_mode(bool) override {}
  std::optional<std::string> status_text() override { return std::nullopt; }
};

struct Record {
  std::int32_t command;
  double p0, p1, p2;
  bool operator==(const Record&) const = default;
};

Record decode(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size(), kCommandBytes);
  Record r{};
  std::memcpy(&r.command, bytes.data(), 4);
  std::memcpy(&r.p0, bytes.data() + 8, 8);
  std::memcpy(&r.p1, bytes.data() + 16, 8);
  std::memcpy(&r.p2, bytes.data() + 24, 8);
  return r;
}

class IflyTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin.names.lock_wait_ms = 0; }
  Ifly737Source& source() {
    if (!source_) {
      source_ = std::make_unique<Ifly737Source>(std::make_unique<PlainStub>(),
                                                std::make_unique<Ifly737Link>(plugin.names, [this] { return clock; }),
                                                [this] { return clock; });
    }
    return *source_;
  }
  // Moves the clock past the shared copy's 20 ms so the next read sees the block anew.
  void next_copy() { clock += 20; }

  PluginStandIn plugin;
  std::uint64_t clock = 50'000;
  std::unique_ptr<Ifly737Source> source_;
};

TEST(IflyRecord, BytesOfACommandRecord) {
  struct Case {
    std::int32_t command;
    double p1, p2;
    std::array<std::uint8_t, kCommandBytes> bytes;
  };
  const Case cases[] = {
      {215, 0, 0.78,
       {0xD7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xF6, 0x28, 0x5C, 0x8F, 0xC2, 0xF5, 0xE8, 0x3F, 0, 0}},
      {1407, 1, 250,
       {0x7F, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
        0, 0, 0, 0, 0, 0x40, 0x6F, 0x40, 0, 0}},
      {-1, -2, 0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_ifly_command(c.command, 0, c.p1, c.p2), c.bytes) << c.command;
}

TEST(IflyDisplay, DigitWindowsReadAsNumbers) {
  using Codes = std::map<std::string_view, double>;
  struct Case {
    const char* value;
    Codes codes;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"MCP_HDG", {{"HDG_100_Status", 0}, {"HDG_10_Status", 9}, {"HDG_1_Status", 5}}, 95},
      {"MCP_ALT",
       {{"ALT_10000_Status", 14}, {"ALT_1000_Status", 14}, {"ALT_100_Status", 5}, {"ALT_10_Status", 0},
        {"ALT_1_Status", 0}},
       500},
      {"MCP_SPD", {{"SPD_100_Status", 14}, {"SPD_10_Status", 7}, {"SPD_1_Status", 8}, {"SPD_Point_Status", 1}}, 0.78},
      {"MCP_SPD", {{"SPD_100_Status", 2}, {"SPD_10_Status", 5}, {"SPD_1_Status", 0}, {"SPD_Point_Status", 0}}, 250},
      {"MCP_VS",
       {{"VS_1000_Status", 14}, {"VS_100_Status", 7}, {"VS_10_Status", 0}, {"VS_1_Status", 0}, {"VS_Symbol_Status", 11}},
       -700},
      {"MCP_VS",
       {{"VS_1000_Status", 1}, {"VS_100_Status", 2}, {"VS_10_Status", 0}, {"VS_1_Status", 0}, {"VS_Symbol_Status", 12}},
       1200},
      // A sign code that means nothing, or no sign field at all.
      {"MCP_VS",
       {{"VS_1000_Status", 1}, {"VS_100_Status", 2}, {"VS_10_Status", 0}, {"VS_1_Status", 0}, {"VS_Symbol_Status", 3}},
       std::nullopt},
      {"MCP_VS", {{"VS_1000_Status", 1}, {"VS_100_Status", 2}, {"VS_10_Status", 0}, {"VS_1_Status", 0}}, std::nullopt},
      {"MCP_HDG", {{"HDG_100_Status", 14}, {"HDG_10_Status", 14}, {"HDG_1_Status", 14}}, std::nullopt},
      {"MCP_HDG", {{"HDG_100_Status", 11}, {"HDG_10_Status", 4}, {"HDG_1_Status", 2}}, -42},
      {"MCP_HDG", {{"HDG_100_Status", 12}, {"HDG_10_Status", 4}, {"HDG_1_Status", 2}}, std::nullopt},
      {"MCP_HDG", {{"HDG_100_Status", 300}, {"HDG_10_Status", 4}, {"HDG_1_Status", 2}}, std::nullopt},  // 255
      {"MCP_HDG", {{"HDG_100_Status", 1.9}, {"HDG_10_Status", 4}, {"HDG_1_Status", 2}}, 142},          // truncated
      {"MCP_HDG", {{"HDG_10_Status", 4}, {"HDG_1_Status", 2}}, std::nullopt},                          // unreadable
      // The altitude indicators blank with 11 and show minus as 10.
      {"FLT_ALT",
       {{"Flight_Altitude_Indicator_10000_Status", 11}, {"Flight_Altitude_Indicator_1000_Status", 10},
        {"Flight_Altitude_Indicator_100_Status", 5}, {"Flight_Altitude_Indicator_10_Status", 0},
        {"Flight_Altitude_Indicator_1_Status", 0}},
       -500},
  };
  for (const auto& c : cases) {
    const auto* value = find_ifly_display_value(c.value);
    ASSERT_NE(value, nullptr) << c.value;
    const auto read = [&](std::string_view field) -> std::optional<double> {
      auto found = c.codes.find(field);
      if (found == c.codes.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(build_ifly_display_value(*value, read), c.expected) << c.value;
  }
}

TEST_F(IflyTest, FieldsReadByFlatIndexFromTheSharedBlock) {
  plugin.publish();
  plugin.create_lock(1);
  plugin.set_i32(4, 8);         // Aircraft_Model
  plugin.set_i32(8, 1234);      // Tick18
  plugin.set_u8(12, 1);         // UNITstyle
  plugin.set(104, 11.5);        // Duct_Pressure_Pointer_Status[0]
  plugin.set(112, 22.25);       // Duct_Pressure_Pointer_Status[1]
  plugin.set(168, 8000.0);      // CabinAltitude
  plugin.set_u8(3235, 1);       // CVR_Switch_Status, the last row
  plugin.set_u8(626, 'A');      // ELEC_LED_TEXT

  const std::pair<const char*, double> reads[] = {
      {"I:Aircraft_Model", 8},
      {"I:Tick18", 1234},
      {"I:UNITstyle", 1},
      {"I:Duct_Pressure_Pointer_Status", 11.5},
      {"I:Duct_Pressure_Pointer_Status[1]", 22.25},
      {"I:CabinAltitude", 8000},
      {"I:CVR_Switch_Status", 1},
  };
  for (const auto& [name, value] : reads) {
    auto r = source().read_var(name, "number");
    ASSERT_TRUE(r.ok()) << name << " " << r.error().text();
    EXPECT_EQ(r.value(), value) << name;
  }
  for (const char* name : {"I:ELEC_LED_TEXT", "I:ELEC_LED_TEXT[3]", "I:LSKChar[100]", "I:Duct_Pressure_Pointer_Status[2]",
                           "I:MCP_HDG[1]", "I:No_Such_Field", "I:Tick18[1]"}) {
    EXPECT_EQ(source().read_var(name, "number").error(), SimError::unavailable(name)) << name;
  }
  // The digit windows' own fields are not among the rows we know: a blank window, not a guess.
  EXPECT_EQ(source().read_var("I:MCP_HDG", "number").error(), SimError::failed(kWindowBlank));
  // Any other form goes to the plain source.
  EXPECT_EQ(source().read_var("I:Tick18[x]", "number").value(), 7.0);
  EXPECT_EQ(source().read_var("A:PLANE ALTITUDE", "feet").value(), 7.0);
  // The lock was given back after each copy.
  EXPECT_EQ(plugin.lock_value(), 1);
}

TEST_F(IflyTest, WithoutTheBlockTheSdkIsNotAvailable) {
  EXPECT_EQ(source().read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
  EXPECT_EQ(source().status_text(), kPluginNotPublishing);
  EXPECT_EQ(source().execute("IC:GENERAL_LIGHTS_TEST_DEC").error(), SimError::failed(kPluginNotPublishing));
  EXPECT_EQ(std::string(kPluginNotPublishing),
            "The iFly plugin is not publishing cockpit data. Enable the iFly plugin in the simulator's add-ons, "
            "then reload the aircraft.");
  // It opens as soon as the plugin publishes.
  plugin.publish();
  EXPECT_EQ(source().status_text(), std::nullopt);
  EXPECT_TRUE(source().read_var("I:Tick18", "number").ok());
  // A block that is not ready.
  next_copy();
  plugin.set_i32(0, 0);
  EXPECT_EQ(source().read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
}

// Whether this process maps `path` now.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with(" " + path)) return true;
  }
  return false;
}

TEST_F(IflyTest, ABlockCutShortAfterOpeningFailsTheReadInsteadOfKillingTheProgram) {
  plugin.publish();
  plugin.set_i32(8, 5);
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 5);
  plugin.truncate_block(16);
  next_copy();
  EXPECT_EQ(source().read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
  // Grown back, it is opened afresh.
  plugin.truncate_block(static_cast<off_t>(kMappedBytes));
  next_copy();
  EXPECT_TRUE(source().read_var("I:Tick18", "number").ok());
}

TEST_F(IflyTest, AFifoPlantedUnderTheBlocksNameIsRefusedWithoutWaiting) {
  // Any local account can make a FIFO in the shared-memory folder; opening it for reading would
  // wait for a writer for ever.
  ASSERT_EQ(::mkfifo(plugin.block_file().c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [this] { return source().read_var("I:Tick18", "number"); });
  // Only a guard: a reader stuck in the open is let go so the suite fails instead of hanging.
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "opening the block waited on a FIFO";
    const int writer = ::open(plugin.block_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(read.get().error(), SimError::failed(kPluginNotPublishing));
  ::unlink(plugin.block_file().c_str());
}

TEST_F(IflyTest, AnEmptyLockIsLeftAloneAndTheBlockStillReads) {
  plugin.publish();
  plugin.set_i32(8, 9);
  // A semaphore file of zero bytes: using it would raise SIGBUS at once.
  { std::ofstream(plugin.lock_file()); }
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 9);
  EXPECT_FALSE(mapped(plugin.lock_file()));
  std::filesystem::remove(plugin.lock_file());
}

TEST_F(IflyTest, ALockOfAnotherAccountIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the lock to another account needs root";
  plugin.publish();
  plugin.set_i32(8, 9);
  sem_t* lock = ::sem_open(plugin.names.mutex.c_str(), O_CREAT, 0600, 1);
  ASSERT_NE(lock, SEM_FAILED);
  ::sem_close(lock);
  plugin.give_away(plugin.lock_file());
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 9);
  EXPECT_FALSE(mapped(plugin.lock_file()));
  // The same lock, ours, is used.
  ASSERT_EQ(::chown(plugin.lock_file().c_str(), ::geteuid(), ::getegid()), 0);
  source_.reset();
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 9);
  EXPECT_TRUE(mapped(plugin.lock_file()));
  source_.reset();
  ::sem_unlink(plugin.names.mutex.c_str());
}

TEST_F(IflyTest, ABlockOfAnotherAccountIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the block to another account needs root";
  plugin.publish();
  plugin.give_away(plugin.block_file());
  EXPECT_EQ(source().read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
}

TEST_F(IflyTest, AHeldLockDoesNotStopTheCopy) {
  plugin.publish();
  plugin.create_lock(0);
  plugin.set_i32(8, 77);
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 77);
  EXPECT_EQ(plugin.lock_value(), 0);  // not given back: it was never had
}

TEST_F(IflyTest, ReadsWithin20MsShareOneCopy) {
  plugin.publish();
  plugin.set(168, 1000.0);
  EXPECT_EQ(source().read_var("I:CabinAltitude", "number").value(), 1000);
  plugin.set(168, 2000.0);
  clock += 19;
  EXPECT_EQ(source().read_var("I:CabinAltitude", "number").value(), 1000);
  clock += 1;
  EXPECT_EQ(source().read_var("I:CabinAltitude", "number").value(), 2000);
}

TEST_F(IflyTest, AFrozenTickClosesTheLinkAndTheNextReadReopensIt) {
  plugin.publish();
  plugin.set_i32(8, 10);
  ASSERT_TRUE(source().read_var("I:Tick18", "number").ok());
  clock += 2999;
  EXPECT_TRUE(source().read_var("I:Tick18", "number").ok());
  clock += 1;
  EXPECT_EQ(source().read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
  // Closed: a plugin that restarted under the same name is found afresh.
  plugin.unpublish();
  plugin.publish();
  plugin.set_i32(8, 10);
  EXPECT_EQ(source().read_var("I:Tick18", "number").value(), 10);
  // A moving tick keeps it alive.
  for (int i = 0; i < 5; ++i) {
    clock += 2000;
    plugin.set_i32(8, 11 + i);
    EXPECT_TRUE(source().read_var("I:Tick18", "number").ok()) << i;
  }
}

TEST_F(IflyTest, CommandsReachThePluginsWindow) {
  plugin.publish();
  plugin.open_window(0);
  ASSERT_TRUE(source().write_var("IC:AUTOMATICFLIGHT_IAS_MACH_SET", "number", 0.78).ok());
  ASSERT_TRUE(source().write_var("IC:AUTOMATICFLIGHT_IAS_MACH_SET", "number", 250).ok());
  clock += 399;
  ASSERT_TRUE(source().write_var("IC:AUTOMATICFLIGHT_IAS_MACH_SET", "number", 250).ok());  // a repeat
  ASSERT_TRUE(source().write_var("IC:AUTOMATICFLIGHT_HDG_SEL_INC", "number", 3).ok());
  ASSERT_TRUE(source().execute("IC:GENERAL_LIGHTS_TEST_DEC").ok());
  ASSERT_TRUE(source().execute("IC:GENERAL_LIGHTS_TEST_DEC").ok());
  crewcore::Step step{"IC:AUTOMATICFLIGHT_HDG_SEL_INC", "IC:GENERAL_LIGHTS_TEST_DEC", 5};
  clock += 1000;
  ASSERT_TRUE(source().press_step(step, 1, 3).ok());
  std::vector<Record> got;
  for (const auto& r : plugin.records()) got.push_back(decode(r));
  EXPECT_EQ(got, (std::vector<Record>{{215, 0, 0, 0.78},
                                      {215, 0, 1, 250},
                                      {222, 0, 3, 0},
                                      {0, 0, 0, 0},
                                      {0, 0, 0, 0},
                                      {222, 0, 0, 0}}));
}

TEST_F(IflyTest, CommandFailures) {
  plugin.publish();
  EXPECT_EQ(source().execute("IC:GENERAL_LIGHTS_TEST_DEC").error(), SimError::failed(kPluginWindowMissing));
  EXPECT_EQ(source().execute("IC:NO_SUCH_COMMAND").error(), SimError::unavailable("IC:NO_SUCH_COMMAND"));
  EXPECT_EQ(source().execute("IC:").error(), SimError::unavailable("IC:"));
  crewcore::Step step{"IC:NOPE", "IC:NOPE", 2};
  EXPECT_EQ(source().press_step(step, 1, 2).error(), SimError::unavailable("IC:NOPE"));
  // The older window title is the second choice.
  plugin.open_window(1);
  ASSERT_TRUE(source().execute("IC:IFLY737MAX_END").ok());
  ASSERT_EQ(plugin.records().size(), 1u);
}

TEST_F(IflyTest, APluginThatDoesNotKeepUpNeverBlocksTheSender) {
  plugin.publish();
  plugin.open_window(0);
  Ifly737Link link(plugin.names, [this] { return clock; });
  // Nobody reads the window: its queue fills, and sending then fails at once instead of waiting.
  std::optional<std::string> failure;
  int sent = 0;
  for (int i = 0; i < 100'000 && !failure; ++i) {
    failure = link.send_command(0, 0, 0, 0);
    if (!failure) ++sent;
  }
  EXPECT_EQ(failure, kPluginBusy);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(plugin.records().size(), static_cast<std::size_t>(sent));
  EXPECT_FALSE(link.send_command(0, 0, 0, 0).has_value());  // room again once it read them
}

TEST(IflyStart, AnIflyProfileGetsTheIflySource) {
  crewcore::Profile p;
  p.name = "ifly";
  p.version = 1;
  p.sdk = crewcore::SdkKind::Ifly737;
  crew::CrewLinkOptions options;
  options.load = [] { return std::optional<SimConnectLibrary>{}; };
  auto source = crew::start_crew_sim(p, options);
  ASSERT_TRUE(source.ok());
  // The plain source's sentence first; the plugin's block is not on this machine.
  EXPECT_EQ((*source)->status_text(), crew::kWaitingForSim);
  EXPECT_EQ((*source)->read_var("I:Tick18", "number").error(), SimError::failed(kPluginNotPublishing));
}

}  // namespace
}  // namespace tre::sim::ifly

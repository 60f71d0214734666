// The Microsoft Flight Simulator link through our SimConnect client against the stand-in server, on its
// clock: the link's every sleep parks until the test moves the clock past its end, so a test walks
// the link through minutes of simulator time without sleeping.

#include "sim/msfs/msfs_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "installers/installer_files.hpp"
#include "sim/msfs/msfs_sample.hpp"

namespace tre::sim {
namespace {

constexpr std::int64_t kEpochMs = 1'750'000'000'000;

// The stand-in's clock as the link's clock.
class StandInClock final : public LinkClock {
 public:
  double monotonic() override { return static_cast<double>(fake_sc::now_ms()) / 1000.0; }
  std::int64_t unix_ms() override { return kEpochMs + static_cast<std::int64_t>(fake_sc::now_ms()); }
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    deadline_ = fake_sc::now_ms() + static_cast<std::uint64_t>(seconds * 1000.0 + 0.5);
    sleeping_ = true;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || fake_sc::now_ms() >= deadline_; });
    sleeping_ = false;
  }

  // Moves the clock and waits until the link sleeps again with its wake-up still ahead.
  void advance(std::uint64_t ms) {
    {
      std::lock_guard lock(mutex_);
      fake_sc::advance_ms(ms);
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || (sleeping_ && deadline_ > fake_sc::now_ms()); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t deadline_ = 0;
  bool sleeping_ = false;
  int sleeps_ = 0;
  bool released_ = false;
  bool finished_ = false;
};

class MsfsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_sc::reset(); }
  void TearDown() override { stop(); }

  void start(bool with_library = true) {
    MsfsLinkOptions options;
    options.clock = &clock_;
    options.look = look_;
    options.endpoint = endpoint_;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    if (with_library) {
      options.load = [] { return load_simconnect_from({SIMCONNECT_CLIENT_PATH}); };
    } else {
      options.load = [] { return std::optional<SimConnectLibrary>{}; };
    }
    SimSender send = [this](SimMessage m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      return true;
    };
    thread_ = std::thread([this, send, options] {
      run_msfs_link(send, stop_, options);
      clock_.finished();
    });
    clock_.advance(0);
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    clock_.release();
    thread_.join();
  }
  // Runs the simulator for `ms` in steps of `step` ms.
  void run_for(std::uint64_t ms, std::uint64_t step = 10) {
    for (std::uint64_t done = 0; done < ms; done += step) clock_.advance(std::min(step, ms - done));
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<SimMessage> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  static std::vector<StatusMessage> statuses(const std::vector<SimMessage>& all) {
    std::vector<StatusMessage> out;
    for (const auto& m : all) {
      if (auto* s = std::get_if<StatusMessage>(&m)) out.push_back(*s);
    }
    return out;
  }
  static std::vector<SimState> samples(const std::vector<SimMessage>& all) {
    std::vector<SimState> out;
    for (const auto& m : all) {
      if (auto* s = std::get_if<SampleMessage>(&m)) out.push_back(s->state);
    }
    return out;
  }
  static std::vector<AircraftIdentity> aircraft(const std::vector<SimMessage>& all) {
    std::vector<AircraftIdentity> out;
    for (const auto& m : all) {
      if (auto* a = std::get_if<AircraftMessage>(&m)) out.push_back(a->identity);
    }
    return out;
  }
  static StatusMessage waiting() { return {SimKind::Msfs, LinkState::Waiting, std::string(kMsfsWaiting)}; }
  // After a connection: the simulator has read our entry, there is nothing to restart for.
  static StatusMessage not_answering() {
    return {SimKind::Msfs, LinkState::Waiting, std::string(kMsfsNotAnswering)};
  }
  static StatusMessage connected() { return {SimKind::Msfs, LinkState::Connected, std::string(kMsfsConnected)}; }
  static int count_calls(std::string_view prefix) {
    auto all = fake_sc::calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    }));
  }

  void module_brake_case(bool module, bool brake_expected);
  void first_attempt_case(const SimulatorLook& found);

  StandInClock clock_;
  rt::StopSignal stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SimMessage> messages_;
  std::vector<std::string> log_;
  std::function<SimulatorLook()> look_;  // none: the link does not look for the simulator's folders
  std::function<simconnect::Endpoint()> endpoint_;  // none: the client's configuration (the stand-in's)
};

TEST_F(MsfsLinkTest, WithoutALibraryTheLinkIsUnavailableOnceAndEnds) {
  start(false);
  thread_.join();
  auto all = take();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<StatusMessage>(all[0]),
            (StatusMessage{SimKind::Msfs, LinkState::Unavailable,
                           "Trelon ACARS's SimConnect client (libSimConnect.so) is not beside the program, so "
                           "Microsoft Flight Simulator can't be reached."}));
}

TEST_F(MsfsLinkTest, WaitsOnceThenConnectsAndSamplesEverySecond) {
  fake_sc::set_running(false);
  start();
  run_for(12'000, 100);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{waiting()});
  EXPECT_EQ(count_calls("Open Trelon ACARS"), 3);  // at 0, 5 and 10 s
  EXPECT_EQ(clock_.sleeps(), 3);  // one wait per retry: nothing wakes the waiting link in between

  fake_sc::set_running(true);
  run_for(3'000 + 10'000);
  auto all = take();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(std::get<StatusMessage>(all[0]), connected());
  ASSERT_TRUE(std::holds_alternative<AircraftMessage>(all[1]));  // the identity before the first sample
  EXPECT_EQ(aircraft(all), (std::vector<AircraftIdentity>{{"", "ZK-TRL", "Trelon Stand-in Airliner"}}));
  auto s = samples(all);
  ASSERT_GE(s.size(), 10u);
  ASSERT_LE(s.size(), 11u);
  for (std::size_t i = 1; i < s.size(); ++i) {
    EXPECT_EQ(s[i].at_ms - s[i - 1].at_ms, 1000);
    EXPECT_DOUBLE_EQ(s[i].t - s[i - 1].t, 1.0);
  }
  EXPECT_DOUBLE_EQ(s[0].lat, -37.0081);
  EXPECT_TRUE(s[0].on_ground);
  EXPECT_TRUE(s[0].parking_brake);
  EXPECT_EQ(s[0].engine_count, 2);
  EXPECT_FALSE(s[0].paused);
  EXPECT_EQ(statuses(all).size(), 1u);
}

TEST_F(MsfsLinkTest, SetupAsksForTheSampleBlockAndTheModuleAreas) {
  start();
  run_for(1'000);
  auto calls = fake_sc::calls();
  auto has = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
  EXPECT_EQ(count_calls("AddToDataDefinition 1 "), 40);
  EXPECT_TRUE(has("AddToDataDefinition 1 PLANE LATITUDE / degrees 4"));
  EXPECT_TRUE(has("AddToDataDefinition 1 TITLE /  9"));
  EXPECT_TRUE(has("SubscribeToSystemEvent 1 Pause"));
  EXPECT_TRUE(has("SubscribeToSystemEvent 4 SimStop"));
  EXPECT_TRUE(has("RequestDataOnSimObject 1 1 0 4 0"));
  EXPECT_TRUE(has("MapClientDataNameToID TrelonACARS.Request 1"));
  EXPECT_TRUE(has("CreateClientData 2 512 0"));
  EXPECT_TRUE(has("AddToClientDataDefinition 1 0 4096"));
  EXPECT_TRUE(has("RequestClientData 2 3 2 3 1"));
  // A title without any keyword asks the module for nothing: an all-zero request area.
  EXPECT_TRUE(has("SetClientData 1 1 4096 0"));
  auto area = fake_sc::client_area("TrelonACARS.Request");
  ASSERT_EQ(area.size(), 4096u);
  EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0; }));
  // The stand-in knows the simulator's published names and units, not ours: a name or unit misspelt
  // in the link's table would be refused and logged here.
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(MsfsLinkTest, ARefusedVariableReadsAsMissingAndTheFlightGoesOn) {
  fake_sc::forget_var("TRANSPONDER STATE:1");
  fake_sc::set_var("TRANSPONDER STATE:1", 4);
  // The entries after the refused one: each must still be read from its own place.
  fake_sc::set_var("PRESSURE ALTITUDE", 1234);
  fake_sc::set_var("INDICATED ALTITUDE", 1250);
  start();
  run_for(3'000);
  auto all = take();
  EXPECT_EQ(statuses(all), std::vector<StatusMessage>{connected()});
  EXPECT_EQ(aircraft(all), (std::vector<AircraftIdentity>{{"", "ZK-TRL", "Trelon Stand-in Airliner"}}));
  auto s = samples(all);
  ASSERT_GE(s.size(), 2u);
  EXPECT_DOUBLE_EQ(s.back().lat, -37.0081);
  EXPECT_DOUBLE_EQ(s.back().press_alt_ft, 1234);
  EXPECT_DOUBLE_EQ(s.back().ind_alt_ft, 1250);
  EXPECT_FALSE(s.back().transponder_on);  // missing, not "on"
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("AddToDataDefinition of TRANSPONDER STATE:1 (enum)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("NAME_UNRECOGNIZED"), std::string::npos) << lines[0];

  // An exception whose packet id names no call of ours is logged all the same.
  std::vector<std::uint8_t> exception(24, 0);
  const std::uint32_t words[6] = {24, 4, 1, 7, 9999, 0};
  std::memcpy(exception.data(), words, sizeof words);
  fake_sc::send_raw("Trelon ACARS", exception, false);
  run_for(100);
  ASSERT_EQ(log().size(), 2u);
  EXPECT_NE(log()[1].find("packet id 9999"), std::string::npos) << log()[1];
}

TEST_F(MsfsLinkTest, ARefusedRequiredVariableIsNamedOnTheBadge) {
  fake_sc::forget_var("PLANE ALTITUDE");
  start();
  run_for(3'000);
  auto all = take();
  EXPECT_EQ(statuses(all), (std::vector<StatusMessage>{
                               connected(),
                               {SimKind::Msfs, LinkState::Blocked, msfs_refused_text("PLANE ALTITUDE", "feet")}}));
  EXPECT_NE(msfs_refused_text("PLANE ALTITUDE", "feet").find("PLANE ALTITUDE"), std::string::npos);
  EXPECT_TRUE(samples(all).empty());
  // Its records still come: the connection stays, and so does the badge.
  run_for(40'000, 500);
  EXPECT_TRUE(statuses(take()).empty());
}

TEST_F(MsfsLinkTest, ARecordOfNoAcceptedSizeIsNeitherASampleNorASignOfLife) {
  start();
  run_for(2'000);
  take();
  fake_sc::set_answering(false);
  // An object-data record of request 1 whose block is 600 bytes: no definition the server accepted.
  std::vector<std::uint8_t> record(40 + 600, 0);
  const std::uint32_t head[10] = {40 + 600, 4, 8, 1, 0, 1, 0, 1, 1, 40};
  std::memcpy(record.data(), head, sizeof head);
  std::vector<StatusMessage> seen;
  for (int i = 0; i < 7; ++i) {
    fake_sc::send_raw("Trelon ACARS", record, false);
    run_for(5'000, 100);
    auto all = take();
    EXPECT_TRUE(samples(all).empty());
    for (auto& st : statuses(all)) seen.push_back(st);
  }
  const StatusMessage bad{SimKind::Msfs, LinkState::Blocked, msfs_bad_record_text(600, 680)};
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], bad);
  // More than 30 s of such records is silence: the connection ends.
  EXPECT_EQ(seen[1], not_answering());
}

TEST_F(MsfsLinkTest, FastSamplingNearTheGround) {
  start();
  run_for(1'500);
  take();
  // On final: below 300 ft and descending.
  fake_sc::set_var("SIM ON GROUND", 0);
  fake_sc::set_var("PLANE ALT ABOVE GROUND", 250);
  fake_sc::set_var("VERTICAL SPEED", -700);
  fake_sc::set_var("GROUND VELOCITY", 140);
  run_for(1'000);  // the next once-a-second block switches fast sampling on
  EXPECT_EQ(count_calls("RequestDataOnSimObject 2 1 0 2 0"), 1);
  take();
  run_for(2'000);
  auto fast = samples(take());
  // Frames every 20 ms, thinned to one per 50 ms at least, plus the once-a-second blocks.
  EXPECT_GE(fast.size(), 2 * 15u);
  EXPECT_LE(fast.size(), 2 * 21u);
  // Touchdown and roll-out: fast sampling goes off below 60 kt on the ground.
  fake_sc::set_var("SIM ON GROUND", 1);
  fake_sc::set_var("PLANE ALT ABOVE GROUND", 0);
  fake_sc::set_var("VERTICAL SPEED", 0);
  fake_sc::set_var("GROUND VELOCITY", 55);
  run_for(100);
  EXPECT_EQ(count_calls("RequestDataOnSimObject 2 1 0 0 0"), 1);
  take();
  run_for(3'000);
  auto slow = samples(take());
  EXPECT_GE(slow.size(), 2u);
  EXPECT_LE(slow.size(), 4u);
}

TEST_F(MsfsLinkTest, FastSamplingEndsClimbingThrough600Feet) {
  start();
  fake_sc::set_var("SIM ON GROUND", 0);
  fake_sc::set_var("PLANE ALT ABOVE GROUND", 250);
  fake_sc::set_var("VERTICAL SPEED", -700);
  run_for(1'000);
  fake_sc::set_var("PLANE ALT ABOVE GROUND", 599);
  fake_sc::set_var("VERTICAL SPEED", 1500);
  run_for(200);
  EXPECT_EQ(count_calls("RequestDataOnSimObject 2 1 0 0 0"), 0);
  fake_sc::set_var("PLANE ALT ABOVE GROUND", 600);
  run_for(100);
  EXPECT_EQ(count_calls("RequestDataOnSimObject 2 1 0 0 0"), 1);
}

TEST_F(MsfsLinkTest, PauseAndSimStopKeepTheConnectionThroughSilence) {
  start();
  run_for(2'000);
  const auto running = samples(take());
  ASSERT_FALSE(running.empty());
  fake_sc::pause(true);
  run_for(180'000, 500);
  auto paused = take();
  EXPECT_TRUE(statuses(paused).empty());
  // The simulator sends nothing while paused; the link says once that it is, when it learns it.
  ASSERT_EQ(samples(paused).size(), 1u);
  EXPECT_TRUE(samples(paused)[0].paused);
  EXPECT_GE(samples(paused)[0].at_ms, running.back().at_ms);
  EXPECT_LT(samples(paused)[0].at_ms, kEpochMs + 3'000);
  // Minutes of pause are not silence: the connection carries on when the pause ends.
  fake_sc::pause(false);
  run_for(2'000);
  auto resumed = take();
  EXPECT_TRUE(statuses(resumed).empty());
  EXPECT_FALSE(samples(resumed).empty());

  fake_sc::sim_stop();
  run_for(120'000, 500);
  EXPECT_TRUE(statuses(take()).empty());
  EXPECT_EQ(fake_sc::open_connections(), 1);
}

TEST_F(MsfsLinkTest, ThirtySecondsOfSilenceEndTheConnection) {
  start();
  run_for(2'000);
  take();
  fake_sc::set_answering(false);
  run_for(30'000, 100);
  EXPECT_TRUE(statuses(take()).empty());  // exactly 30 s is not yet "more than 30 s"
  run_for(200);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{not_answering()});
  EXPECT_EQ(fake_sc::open_connections(), 0);
  fake_sc::set_answering(true);
  run_for(6'000);
  auto again = take();
  EXPECT_EQ(statuses(again), std::vector<StatusMessage>{connected()});
}

TEST_F(MsfsLinkTest, ReconnectionSendsTheIdentityAgain) {
  start();
  run_for(2'000);
  take();
  fake_sc::close_connections();
  run_for(100);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{not_answering()});
  run_for(6'000);
  auto all = take();
  EXPECT_EQ(statuses(all), std::vector<StatusMessage>{connected()});
  EXPECT_EQ(aircraft(all), (std::vector<AircraftIdentity>{{"", "ZK-TRL", "Trelon Stand-in Airliner"}}));
}

TEST_F(MsfsLinkTest, AFailedSetupCallIsALostConnection) {
  fake_sc::fail_call("SimConnect_RequestDataOnSimObject", 1);
  start();
  run_for(100);
  EXPECT_EQ(statuses(take()), (std::vector<StatusMessage>{connected(), not_answering()}));
  EXPECT_EQ(fake_sc::open_connections(), 0);
  run_for(6'000);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{connected()});
}

TEST_F(MsfsLinkTest, AMalformedOrCutMessageIsALostConnection) {
  auto word = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto record = [&](std::uint32_t size, std::uint32_t id, std::size_t actual) {
    std::vector<std::uint8_t> out;
    word(out, size);
    word(out, 4);
    word(out, id);
    out.resize(actual, 0);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool hang_up;
  };
  const Case cases[] = {
      {"a size below the header", record(4, 8, 12), false},
      {"a size beyond any message", record(0x40000000u, 8, 12), false},
      {"an event without its fields", record(12, 4, 12), false},
      {"a sample block cut off as the simulator closes", record(720, 8, 400), true},
  };
  start();
  run_for(2'000);
  take();
  for (const auto& c : cases) {
    fake_sc::send_raw("Trelon ACARS", c.bytes, c.hang_up);
    run_for(100);
    EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{not_answering()}) << c.what;
    EXPECT_EQ(fake_sc::open_connections(), 0) << c.what;
    run_for(6'000);
    auto all = take();
    EXPECT_EQ(statuses(all), std::vector<StatusMessage>{connected()}) << c.what;
    EXPECT_FALSE(samples(all).empty()) << c.what;
  }
}

TEST_F(MsfsLinkTest, CrashStaysUntilSimStart) {
  start();
  run_for(1'000);
  fake_sc::crash();
  run_for(3'000);
  auto crashed = samples(take());
  ASSERT_FALSE(crashed.empty());
  EXPECT_TRUE(crashed.back().crashed);
  fake_sc::sim_stop();
  fake_sc::sim_start();
  run_for(2'000);
  auto after = samples(take());
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.back().crashed);
}

// An add-on aircraft's own brake, which SimConnect's variable does not show, through the module.
void MsfsLinkTest::module_brake_case(bool module, bool brake_expected) {
  fake_sc::set_module(module);
  fake_sc::set_var("BRAKE PARKING POSITION", 0);
  fake_sc::set_local_var("S_MIP_PARKING_BRAKE", 1);
  start();
  fake_sc::load_aircraft("Fenix A320 CFM", "A320", "ZK-FNX");
  run_for(4'000);
  const auto area = fake_sc::client_area("TrelonACARS.Request");
  ASSERT_EQ(area.size(), 4096u);
  EXPECT_STREQ(reinterpret_cast<const char*>(area.data()), "S_MIP_PARKING_BRAKE");
  auto s = samples(take());
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s.back().parking_brake, brake_expected);

  // The module falls silent: 3 s after its last answer the brake follows SimConnect again.
  fake_sc::set_module(false);
  run_for(4'000);
  s = samples(take());
  ASSERT_FALSE(s.empty());
  EXPECT_FALSE(s.back().parking_brake);
}

TEST_F(MsfsLinkTest, ModuleParkingBrakeForAddOnAircraft) { module_brake_case(true, true); }

TEST_F(MsfsLinkTest, WithoutTheModuleTheBrakeIsSimConnects) { module_brake_case(false, false); }

}  // namespace
}  // namespace tre::sim

namespace tre::sim {
namespace {

TEST_F(MsfsLinkTest, LooksForTheSimulatorFirstThenOnceAMinuteAndWhenTheCardOpens) {
  fake_sc::set_running(false);
  std::atomic<int> looks{0};
  const SimulatorLook added{SimulatorFolders::EntryAdded, "/p/SimConnect.xml"};
  look_ = [&] { return ++looks <= 2 ? SimulatorLook{} : added; };
  auto waiting_with = [](const SimulatorLook& look) {
    return StatusMessage{SimKind::Msfs, LinkState::Waiting, msfs_waiting_text(look)};
  };
  start();
  run_for(55'000, 500);
  EXPECT_EQ(looks, 1);  // not at every 5 s attempt
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{waiting_with(SimulatorLook{})});
  run_for(10'000, 500);
  EXPECT_EQ(looks, 2);  // a minute on
  EXPECT_TRUE(statuses(take()).empty());  // nothing new to say
  // The page opened the simulator card: the next attempt looks, and the card says what changed.
  request_simulator_look();
  run_for(5'000, 500);
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{waiting_with(added)});
  run_for(30'000, 500);
  EXPECT_EQ(looks, 3);
  // Once the simulator answers, there is nothing to look for.
  fake_sc::set_running(true);
  run_for(125'000, 1'000);
  EXPECT_EQ(looks, 3);
}

TEST(MsfsWaitingText, EachFindingHasItsOwnSentence) {
  const std::string disabled =
      msfs_waiting_text({SimulatorFolders::EntryDisabled, "/pfx/Microsoft Flight Simulator/SimConnect.xml"});
  EXPECT_NE(disabled.find("/pfx/Microsoft Flight Simulator/SimConnect.xml"), std::string::npos);
  EXPECT_NE(disabled.find("did not add it"), std::string::npos);
  EXPECT_NE(msfs_waiting_text({SimulatorFolders::EntryAdded, {}}).find("Restart the simulator once"),
            std::string::npos);
  EXPECT_NE(msfs_waiting_text({}).find("Start it once and leave it running"), std::string::npos);
  EXPECT_EQ(msfs_waiting_text({SimulatorFolders::EntryPresent, {}}).find("restart"), std::string::npos);
  EXPECT_EQ(msfs_waiting_text({SimulatorFolders::EntryNotXml, "/pfx/Microsoft Flight Simulator/SimConnect.xml"}),
            "Trelon ACARS could not read /pfx/Microsoft Flight Simulator/SimConnect.xml as XML, so it did not add "
            "its network entry to it. Correct the file, then restart the simulator. Checking again every 5 seconds.");
  EXPECT_EQ(msfs_waiting_text({SimulatorFolders::EntryNotFile, "/pfx/Microsoft Flight Simulator/SimConnect.xml"}),
            "/pfx/Microsoft Flight Simulator/SimConnect.xml is not a regular file, so Trelon ACARS did not add its "
            "network entry to it. Move it out of the way and Trelon ACARS writes a new one. Checking again every 5 "
            "seconds.");
}

// The simulator's folders as the real look finds them, the entry added while the program runs: once
// the simulator has answered, it has read the entry, and the card never asks for a restart again.
TEST_F(MsfsLinkTest, AConnectionClearsTheEntryAddedText) {
  testing::TempDir tmp;
  const auto roaming = tmp.path() / "roaming";
  const auto env = testing::env_of({{"APPDATA", roaming.string()}});
  const auto xml = roaming / "Microsoft Flight Simulator" / "SimConnect.xml";
  testing::put(roaming / "Microsoft Flight Simulator" / "UserCfg.opt", "");
  look_ = [env] { return look_for_simulator(env); };
  fake_sc::set_running(false);
  start();
  run_for(1'000);
  EXPECT_EQ(statuses(take()), (std::vector<StatusMessage>{{SimKind::Msfs, LinkState::Waiting,
                                                           msfs_waiting_text({SimulatorFolders::EntryAdded, xml})}}));

  fake_sc::set_running(true);
  run_for(5'000);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{connected()});
  EXPECT_FALSE(simconnect_entry_added_this_run(xml));

  // The simulator quits; neither at once nor at the looks that follow (a minute on, the card opened)
  // does the card go back to the entry just added.
  fake_sc::set_running(false);
  fake_sc::close_connections();
  run_for(70'000, 500);
  request_simulator_look();
  run_for(10'000, 500);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{not_answering()});
}

// The simulator answers at the first attempt and then stops: whatever the look finds, it has just
// answered, so the card never asks to start it once or restart it, neither at the look 5 s on nor
// at the look a minute later.
void MsfsLinkTest::first_attempt_case(const SimulatorLook& found) {
  std::atomic<int> looks{0};
  look_ = [&looks, found] {
    ++looks;
    return found;
  };
  start();
  run_for(2'000);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{connected()});
  fake_sc::set_running(false);
  fake_sc::close_connections();
  run_for(100);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{not_answering()});
  run_for(70'000, 500);
  EXPECT_EQ(looks, 2);
  EXPECT_TRUE(statuses(take()).empty()) << "the looks found nothing the card does not already say";
  stop();
}

TEST_F(MsfsLinkTest, AConnectionAtTheFirstAttemptEndsWithoutTheRestartSentence) {
  first_attempt_case({SimulatorFolders::EntryPresent, "/p/SimConnect.xml"});
}

// Its folders are nowhere the look searches (another prefix, or HOME without Proton's folders).
TEST_F(MsfsLinkTest, AfterAConnectionFoldersNotFoundAreNoReasonToStartItOnce) {
  first_attempt_case({SimulatorFolders::NotFound, {}});
}

// SimConnect.cfg names a server on another computer: this computer's folders are not looked at, and
// every wait, the first and the ones after a connection, names the address that does not answer.
TEST_F(MsfsLinkTest, AnAddressElsewhereIsNamedWhenItDoesNotAnswer) {
  const simconnect::Endpoint elsewhere{false, "192.168.1.20", 51111};
  endpoint_ = [elsewhere] { return elsewhere; };
  std::atomic<int> looks{0};
  look_ = [&] {
    ++looks;
    return SimulatorLook{};
  };
  const StatusMessage waiting_elsewhere{SimKind::Msfs, LinkState::Waiting, msfs_elsewhere_text(elsewhere)};
  EXPECT_EQ(waiting_elsewhere.text,
            "Microsoft Flight Simulator is not answering at 192.168.1.20, port 51111, the address set in Trelon "
            "ACARS's SimConnect.cfg. Start it on that computer and check that its SimConnect.xml has a network "
            "entry for that port. Checking again every 5 seconds.");
  fake_sc::set_running(false);
  start();
  run_for(70'000, 500);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{waiting_elsewhere});
  EXPECT_EQ(looks, 0);

  fake_sc::set_running(true);
  run_for(5'000);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{connected()});
  fake_sc::set_running(false);
  fake_sc::close_connections();
  run_for(12'000, 500);
  EXPECT_EQ(statuses(take()), std::vector<StatusMessage>{waiting_elsewhere});
  EXPECT_EQ(looks, 0);
}

TEST(MsfsEndpoint, OnlyLoopbackAndLocalhostAreThisComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"127.4.5.6", true},       {"localhost", true}, {"LocalHost", true},
      {"::1", true},          {"::ffff:127.0.0.1", true}, {"0.0.0.0", true},   {"", true},
      {"192.168.1.20", false}, {"10.0.0.2", false},      {"fe80::1", false},  {"simpc.lan", false},
      {"128.0.0.1", false},
  };
  for (const auto& [address, here] : cases) {
    EXPECT_EQ(endpoint_on_this_computer({false, address, 51111}), here) << address;
  }
}

}  // namespace
}  // namespace tre::sim

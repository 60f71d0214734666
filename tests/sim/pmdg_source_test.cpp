// The PMDG 777 cockpit source over a recording link: field reads by the state block's rows, event
// names to event ids and parameters, the repeat rule, and the hand-off of other names.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sim/pmdg/pmdg_fields.hpp"
#include "sim/pmdg/pmdg_source.hpp"

namespace tre::sim::pmdg {
namespace {

using crewcore::SimError;

// Stands in for the plain source: answers every read with 7 and remembers what it was handed.
class PlainRecorder final : public crewcore::CockpitSource {
 public:
  explicit PlainRecorder(std::vector<std::string>* log) : log_(log) {}
  crewcore::SimResult<double> read_var(std::string_view name, std::string_view) override {
    log_->push_back("read " + std::string(name));
    return 7.0;
  }
  crewcore::SimResult<void> write_var(std::string_view name, std::string_view, double) override {
    log_->push_back("write " + std::string(name));
    return {};
  }
  crewcore::SimResult<void> execute(std::string_view code) override {
    log_->push_back("execute " + std::string(code));
    return {};
  }
  crewcore::SimResult<void> press_step(const crewcore::Step& step, std::int32_t, std::uint32_t) override {
    log_->push_back("step " + step.inc);
    return {};
  }
  std::string aircraft_title() override { return "PMDG 777-300ER"; }
  void set_peer_mode(bool) override {}
  std::optional<std::string> status_text() override { return plain_status; }

  std::optional<std::string> plain_status;

 private:
  std::vector<std::string>* log_;
};

struct Sent {
  std::uint32_t event_id;
  std::uint32_t parameter;
  bool operator==(const Sent&) const = default;
};

class LinkRecorder final : public PmdgEventSink {
 public:
  LinkRecorder(std::vector<Sent>* sent, Block* block, std::optional<std::string>* status)
      : sent_(sent), block_(block), status_(status) {}
  Block snapshot() const override { return *block_; }
  void send_event(std::uint32_t id, std::uint32_t parameter) override { sent_->push_back({id, parameter}); }
  std::optional<std::string> status_text() const override { return *status_; }

 private:
  std::vector<Sent>* sent_;
  Block* block_;
  std::optional<std::string>* status_;
};

template <class V>
void put(std::vector<std::uint8_t>& b, std::size_t at, V v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

class PmdgSourceTest : public ::testing::Test {
 protected:
  PmdgSourceTest() {
    auto plain = std::make_unique<PlainRecorder>(&plain_log);
    plain_source = plain.get();
    source = std::make_unique<Pmdg777Source>(std::move(plain), std::make_unique<LinkRecorder>(&sent, &block, &status),
                                             [this] { return clock; });
  }

  void publish(std::vector<std::uint8_t> bytes) {
    block = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }

  std::vector<std::string> plain_log;
  PlainRecorder* plain_source = nullptr;
  std::vector<Sent> sent;
  Block block;
  std::optional<std::string> status;
  std::uint64_t clock = 10'000;
  std::unique_ptr<Pmdg777Source> source;
};

TEST_F(PmdgSourceTest, FieldsReadByTheirRows) {
  std::vector<std::uint8_t> b(kDataBytes, 0);
  b[0] = 0;
  b[1] = 5;  // a bool: any non-zero byte is on
  b[2] = 200;
  put<std::int32_t>(b, 236, -1234);
  put<float>(b, 308, 0.82f);
  put<std::uint16_t>(b, 314, 275);
  put<std::int16_t>(b, 318, -1500);
  std::memcpy(b.data() + 576, "TRL123", 6);
  b[588 + 9] = 1;
  b[598 + 83] = 9;
  publish(b);

  struct Case {
    const char* name;
    double value;
  } const cases[] = {
      {"P:ICE_WindowHeatBackUp_Sw_OFF", 0.0},   {"P:ICE_WindowHeatBackUp_Sw_OFF[1]", 1.0},
      {"P:ICE_WindowHeatBackUp_Sw_OFF[+1]", 1.0}, {"P:ELEC_StandbyPowerSw", 200.0},
      {"P:BRAKES_BrakePressNeedle", -1234.0},  {"P:MCP_IASMach", static_cast<double>(0.82f)},
      {"P:MCP_Heading", 275.0},                {"P:MCP_VertSpeed", -1500.0},
      {"P:ECL_ChecklistComplete[9]", 1.0},     {"P:reserved[83]", 9.0},
  };
  for (const auto& c : cases) {
    auto r = source->read_var(c.name, "number");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value(), c.value) << c.name;
  }
  EXPECT_TRUE(plain_log.empty());
}

TEST_F(PmdgSourceTest, ANaNFloatIsReturnedUnchanged) {
  std::vector<std::uint8_t> b(kDataBytes, 0);
  put<float>(b, 308, std::numeric_limits<float>::quiet_NaN());
  publish(b);
  auto r = source->read_var("P:MCP_IASMach", "number");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r.value()));
}

TEST_F(PmdgSourceTest, NamesThatAreNotNumbersOfTheBlock) {
  publish(std::vector<std::uint8_t>(kDataBytes, 0));
  // Unavailable: past the count, text, not in the table.
  for (const char* name : {"P:ICE_WindowHeatBackUp_Sw_OFF[2]", "P:FMC_flightNumber", "P:MCP_BankLimitSel",
                           "P:reserved[84]", "P:MCP_Heading[4294967295]"}) {
    EXPECT_EQ(source->read_var(name, "number").error(), SimError::unavailable(name)) << name;
  }
  // Not a field form at all: the plain source answers.
  for (const char* name : {"P:MCP_Heading[]", "P:MCP_Heading[-1]", "P:MCP_Heading[1", "P:MCP_Heading[4294967296]",
                           "A:PLANE ALTITUDE", "P"}) {
    EXPECT_TRUE(source->read_var(name, "number").ok()) << name;
  }
  EXPECT_EQ(plain_log.size(), 6u);
}

TEST_F(PmdgSourceTest, AnElementBeyondAShortBlockIsUnavailable) {
  publish(std::vector<std::uint8_t>(315, 0));
  EXPECT_EQ(source->read_var("P:MCP_Heading", "number").error(), SimError::unavailable("P:MCP_Heading"));
  EXPECT_TRUE(source->read_var("P:ELEC_StandbyPowerSw", "number").ok());
}

TEST_F(PmdgSourceTest, TheLinkSentenceComesFirstThenTheWaitForData) {
  status = kNotSendingData;
  EXPECT_EQ(source->read_var("P:MCP_Heading", "number").error(), SimError::failed(kNotSendingData));
  EXPECT_EQ(source->status_text(), kNotSendingData);
  status.reset();
  EXPECT_EQ(source->read_var("P:MCP_Heading", "number").error(), SimError::failed(kWaitingForData));
  plain_source->plain_status = "Waiting for Microsoft Flight Simulator.";
  EXPECT_EQ(source->status_text(), "Waiting for Microsoft Flight Simulator.");
}

TEST_F(PmdgSourceTest, EventNamesBecomeEventIdsAndParameters) {
  struct Case {
    const char* name;
    std::optional<double> value;
    Sent sent;
  } const cases[] = {
      {"E:EVT_OH_LIGHTS_LOGO", std::nullopt, {0x11074, kLeftClick}},
      {"E:EVT_MCP_ALT_INCR_SELECTOR:R", std::nullopt, {0x11000 + 225, kRightClick}},
      {"E:EVT_CDU_L_EXEC:L", std::nullopt, {0x11000 + 349, kLeftClick}},
      {"E:EVT_LDG_LIGHTS_TOGGLE", 2.6, {0x11000 + 14000, 3}},
      {"E:EVT_OH_HYD_DEMAND_ELEC1", -5.0, {0x11000 + 35, 0}},
      {"E:EVT_OH_HYD_DEMAND_ELEC1", 2.5, {0x11000 + 35, 3}},
      {"E:EVT_OH_HYD_DEMAND_ELEC1", std::nan(""), {0x11000 + 35, 0}},
      {"E:EVT_OH_HYD_DEMAND_ELEC1", 1e12, {0x11000 + 35, 0xFFFFFFFFu}},
      {"E:EVT_OH_HYD_DEMAND_ELEC1:R", 40.0, {0x11000 + 35, kRightClick}},
  };
  for (const auto& c : cases) {
    sent.clear();
    clock += 1000;  // out of the repeat window of the case before
    auto r = c.value ? source->write_var(c.name, "number", *c.value) : source->execute(c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0], c.sent) << c.name;
  }
}

TEST_F(PmdgSourceTest, UnknownEventsAndBadSuffixes) {
  EXPECT_EQ(source->write_var("E:EVT_NOT_THERE:L", "number", 1).error(), SimError::unavailable("E:EVT_NOT_THERE"));
  EXPECT_EQ(source->execute("E:EVT_NOT_THERE").error(), SimError::unavailable("E:EVT_NOT_THERE"));
  for (const char* name : {"E:EVT_OH_LIGHTS_LOGO:X", "E:EVT_OH_LIGHTS_LOGO:LL", "E:EVT_OH_LIGHTS_LOGO:"}) {
    EXPECT_EQ(source->write_var(name, "number", 1).error(), SimError::unavailable(name)) << name;
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(plain_log.empty());
}

TEST_F(PmdgSourceTest, PlainPressesAlwaysGoSuffixedOnesOncePer400Ms) {
  ASSERT_TRUE(source->execute("E:EVT_OH_LIGHTS_LOGO").ok());
  ASSERT_TRUE(source->execute("E:EVT_OH_LIGHTS_LOGO").ok());
  EXPECT_EQ(sent.size(), 2u);

  sent.clear();
  ASSERT_TRUE(source->execute("E:EVT_MCP_ALT_INCR_SELECTOR:R").ok());
  clock += 399;
  ASSERT_TRUE(source->execute("E:EVT_MCP_ALT_INCR_SELECTOR:R").ok());
  EXPECT_EQ(sent.size(), 1u);
  // The other button of the same event is another press.
  ASSERT_TRUE(source->execute("E:EVT_MCP_ALT_INCR_SELECTOR:L").ok());
  EXPECT_EQ(sent.size(), 2u);
  clock += 1;
  ASSERT_TRUE(source->execute("E:EVT_MCP_ALT_INCR_SELECTOR:R").ok());
  EXPECT_EQ(sent.size(), 3u);

  sent.clear();
  ASSERT_TRUE(source->write_var("E:EVT_LDG_LIGHTS_TOGGLE", "number", 1).ok());
  ASSERT_TRUE(source->write_var("E:EVT_LDG_LIGHTS_TOGGLE", "number", 1).ok());
  ASSERT_TRUE(source->write_var("E:EVT_LDG_LIGHTS_TOGGLE", "number", 2).ok());
  EXPECT_EQ(sent, (std::vector<Sent>{{0x11000 + 14000, 1}, {0x11000 + 14000, 2}}));
}

TEST_F(PmdgSourceTest, StepsOfEventsAndOfOtherNames) {
  crewcore::Step step{"E:EVT_MCP_ALT_INCR_SELECTOR:R", "E:EVT_MCP_ALT_INCR_SELECTOR:L", 5};
  ASSERT_TRUE(source->press_step(step, 1, 3).ok());
  EXPECT_EQ(sent, (std::vector<Sent>{{0x11000 + 225, kRightClick}}));

  sent.clear();
  crewcore::Step plain_presses{"E:EVT_OH_LIGHTS_LOGO", "E:EVT_OH_LIGHTS_LOGO", 2};
  ASSERT_TRUE(source->press_step(plain_presses, -1, 3).ok());
  EXPECT_EQ(sent.size(), 2u);

  crewcore::Step unknown{"E:EVT_NOPE:R", "E:EVT_NOPE:L", 2};
  EXPECT_EQ(source->press_step(unknown, 1, 1).error(), SimError::unavailable("E:EVT_NOPE"));

  crewcore::Step other{"K:HEADING_BUG_INC", "K:HEADING_BUG_DEC", 2};
  ASSERT_TRUE(source->press_step(other, 1, 1).ok());
  EXPECT_EQ(plain_log, std::vector<std::string>{"step K:HEADING_BUG_INC"});
}

TEST_F(PmdgSourceTest, OtherNamesGoToThePlainSource) {
  ASSERT_TRUE(source->write_var("L:SWITCH", "number", 1).ok());
  ASSERT_TRUE(source->execute("(>K:XPNDR_IDENT_ON)").ok());
  EXPECT_EQ(source->aircraft_title(), "PMDG 777-300ER");
  EXPECT_EQ(plain_log, (std::vector<std::string>{"write L:SWITCH", "execute (>K:XPNDR_IDENT_ON)"}));
  EXPECT_TRUE(sent.empty());
}

TEST(PmdgStatus, SentencesOfTheLinkState) {
  PmdgShared shared;
  EXPECT_EQ(pmdg_status_text(shared, 0), kWaitingForSimulator);
  shared.connected = true;
  shared.connected_at_ms = 1000;
  EXPECT_EQ(pmdg_status_text(shared, 6000), std::nullopt);
  EXPECT_EQ(pmdg_status_text(shared, 6001), kNotSendingData);
  shared.last_data_ms = 6001;
  EXPECT_EQ(pmdg_status_text(shared, 60'000), std::nullopt);
  shared.layout_mismatch = true;
  EXPECT_EQ(pmdg_status_text(shared, 60'000), kLayoutMismatch);
}

}  // namespace
}  // namespace tre::sim::pmdg

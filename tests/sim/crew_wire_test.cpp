// The crew link's and the finder's exchange formats, as pure functions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "crewcore/interp.hpp"
#include "sim/crew/crew_wire.hpp"

namespace tre::sim::crew {
namespace {

// The text ends at the first zero byte, or at the page's end if there is none.
std::string page_text(const Page& page) {
  return std::string(reinterpret_cast<const char*>(page.data()), strnlen(reinterpret_cast<const char*>(page.data()), page.size()));
}

// Names are "L:V" plus five zero-padded digits, padded with 'X' to name_len; for example i = 3 and
// name_len 10 give "L:V00003XX".
std::vector<SimVarSpec> vars_of(std::size_t n, std::size_t name_len, const std::string& units = "number") {
  std::vector<SimVarSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("L:V{:05}", i);
    name.resize(std::max(name.size(), name_len), 'X');
    out.push_back({name, units});
  }
  return out;
}

TEST(CrewRequest, EmptyListIsOneHeaderOnlyPage) {
  // The header is "V2 sequence page pages count": page 0 of 1 with no variables; the page is still
  // the full kAreaBytes.
  auto pages = encode_crew_request({}, 7);
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(page_text((*pages)[0]), "V2 7 0 1 0\n");
  EXPECT_EQ((*pages)[0].size(), kAreaBytes);
}

TEST(CrewRequest, EmptyUnitsKeepTheBar) {
  // Each line is name, bar, units; empty units keep the bar.
  auto pages = encode_crew_request({{"A:TITLE X", ""}, {"L:B", "bool"}}, 3);
  ASSERT_TRUE(pages.ok());
  EXPECT_EQ(page_text((*pages)[0]), "V2 3 0 1 2\nA:TITLE X|\nL:B|bool\n");
}

// Sequence 5, two variables: the budget header "V2 5 999 999 2\n" is 15 bytes; the second line
// "L:B|\n" is 5. The page text may reach 8191 bytes and not one more.
TEST(CrewRequest, PageBreaksExactlyAtTheLimit) {
  struct Case {
    std::size_t text_bytes;  // budget + both lines
    std::size_t pages;
  };
  for (const Case c : {Case{8190, 1}, Case{8191, 1}, Case{8192, 2}, Case{8196, 2}}) {
    // first_line - 4 'A's because "L:" and "|\n" take 4 bytes; for 8191, the first line is 8171
    // bytes and 15 + 8171 + 5 = 8191 still fits on one page.
    const std::size_t first_line = c.text_bytes - 15 - 5;  // "L:" + n + "|\n"
    std::vector<SimVarSpec> vars{{"L:" + std::string(first_line - 4, 'A'), ""}, {"L:B", ""}};
    auto pages = encode_crew_request(vars, 5);
    ASSERT_TRUE(pages.ok());
    EXPECT_EQ(pages->size(), c.pages) << c.text_bytes;
    // Every page ends in a zero byte, so its text is at most 8191 of its 8192 bytes.
    for (const auto& p : *pages) EXPECT_EQ(p.back(), 0u);
  }
}

TEST(CrewRequest, AFullPageHoldsExactly8191BytesAndOneMoreByteBreaks) {
  // One variable whose line fills the page to 8191 with the real header (budget = real header
  // here only when page fields have three digits; with one page the real header is shorter).
  const std::size_t budget = std::string("V2 5 999 999 2\n").size();
  const std::size_t first_line = 8191 - budget - 5;  // leaves room for "L:B|\n"
  std::vector<SimVarSpec> fits{{"L:" + std::string(first_line - 4, 'A'), ""}, {"L:B", ""}};
  auto one = encode_crew_request(fits, 5);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  // One more 'A' pushes the text to 8192 bytes: the first page holds the long name and the second
  // holds L:B alone, each header showing page index and a count of 2.
  std::vector<SimVarSpec> over{{"L:" + std::string(first_line - 3, 'A'), ""}, {"L:B", ""}};
  auto two = encode_crew_request(over, 5);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE(page_text((*two)[0]).starts_with("V2 5 0 2 2\nL:AAA"));
  EXPECT_EQ(page_text((*two)[1]), "V2 5 1 2 2\nL:B|\n");
}

TEST(CrewRequest, ManyPagesCarryEveryVariableInOrder) {
  // Each line is 60 + 1 + 15 + 1 = 77 bytes, 78540 for 1020 lines, far more than seven pages can
  // carry.
  const auto vars = vars_of(1020, 60, "feet per second");
  auto pages = encode_crew_request(vars, 4294967295u);
  ASSERT_TRUE(pages.ok());
  EXPECT_GT(pages->size(), 7u);
  std::size_t next = 0;
  for (std::size_t p = 0; p < pages->size(); ++p) {
    const std::string text = page_text((*pages)[p]);
    EXPECT_LE(text.size(), 8191u);
    // Every page repeats the full sequence, its own index, the page count and the total number of
    // variables.
    const std::string header = fmt::format("V2 4294967295 {} {} 1020\n", p, pages->size());
    ASSERT_TRUE(text.starts_with(header)) << text.substr(0, 40);
    std::size_t at = header.size();
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      EXPECT_EQ(text.substr(at, end - at), vars[next].name + "|feet per second");
      ++next;
      at = end + 1;
    }
  }
  EXPECT_EQ(next, 1020u);
}

TEST(CrewRequest, TooManyVariablesAreRefused) {
  auto pages = encode_crew_request(vars_of(1021, 8), 1);
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ(pages.error().text(), "profile has 1021 variables; the sim link carries at most 1020");
}

TEST(CrewRequest, AListThePagesCannotHoldIsRefusedNotCut) {
  // A name no page can hold is refused, with its position counted from 1, and never cut short.
  std::vector<SimVarSpec> vars{{"L:A", ""}, {"L:" + std::string(8200, 'Z'), "number"}};
  auto pages = encode_crew_request(vars, 1);
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ(pages.error().text(), "variable 2 of the profile has a name too long for the sim link");
}

TEST(CrewRequest, SequenceWrapsPastZero) {
  // Wrapping skips zero: the largest value is followed by 1.
  EXPECT_EQ(next_request_sequence(4294967295u), 1u);
  EXPECT_EQ(next_request_sequence(1u), 2u);
}

TEST(CrewValues, DecodesVersionEchoAndValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The version, the echo and the values are written in that order; NaN comes back as NaN, and
  // 8191 bytes are too short to decode.
  auto bytes = encode_crew_values(2.0, 77.0, {1.5, nan, -3});
  auto block = decode_crew_values(bytes.data(), bytes.size(), 3);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->module_version, 2.0);
  EXPECT_EQ(block->echo, 77u);
  EXPECT_EQ(block->values[0], 1.5);
  EXPECT_TRUE(std::isnan(block->values[1]));
  EXPECT_EQ(block->values[2], -3);
  EXPECT_FALSE(decode_crew_values(bytes.data(), 8191, 3));
}

TEST(CrewValues, EchoIsClampedAndNaNOrNegativeNeverMatches) {
  struct Case {
    double echo;
    std::uint32_t want;
  };
  // NaN and negative echoes give 0, 12.9 is cut to 12, and 1e12 is held to the largest 32-bit
  // value.
  for (const Case c : {Case{std::nan(""), 0}, Case{-5, 0}, Case{12.9, 12}, Case{1e12, 4294967295u}}) {
    auto bytes = encode_crew_values(2, c.echo, {});
    EXPECT_EQ(decode_crew_values(bytes.data(), bytes.size(), 0)->echo, c.want) << c.echo;
  }
}

TEST(CrewValues, VariablesBeyondTheBlockReadNaN) {
  // A block carries at most 1020 values; any index asked beyond them reads NaN.
  auto bytes = encode_crew_values(2, 1, std::vector<double>(1020, 4.0));
  auto block = decode_crew_values(bytes.data(), bytes.size(), 1100);
  EXPECT_EQ(block->values[1019], 4.0);
  EXPECT_TRUE(std::isnan(block->values[1020]));
}

TEST(CodeBatches, PackAsFewAsFitAndNumberConsecutively) {
  std::uint32_t seq = 4294967295u;
  // Two 4000-byte codes fit in one batch and the third starts another; the numbers go 4294967295
  // then 0, wrapping without skipping zero, and seq ends at 1.
  auto batches = pack_code_batches({std::string(4000, 'a'), std::string(4000, 'b'), std::string(4000, 'c')}, seq);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(seq, 1u);
  auto first = unpack_code_batch(batches[0].data(), batches[0].size());
  auto second = unpack_code_batch(batches[1].data(), batches[1].size());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0], std::string(4000, 'c'));
  std::uint32_t n0 = 0, n1 = 0;
  // Each batch starts with its number as a 4-byte value.
  std::memcpy(&n0, batches[0].data(), 4);
  std::memcpy(&n1, batches[1].data(), 4);
  EXPECT_EQ(n0, 4294967295u);
  EXPECT_EQ(n1, 0u);
}

TEST(CodeBatches, ExactlyTheRoomFitsOneByteMoreIsDropped) {
  std::uint32_t seq = 0;
  // 9 of the 8192 bytes are not code: 8183 fits with the last byte zero, while 8184 is dropped,
  // yields no batch and takes no number, so seq stays 1.
  auto fits = pack_code_batches({std::string(8183, 'x')}, seq);
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0][8191], 0u);
  EXPECT_TRUE(pack_code_batches({std::string(8184, 'x')}, seq).empty());
  EXPECT_EQ(seq, 1u);
}

TEST(SimNumber, Table) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values print without decimals and -0 as "0"; fractions keep at most six decimals,
  // rounded and trimmed, so 0.0000004 becomes "0"; infinities and NaN print as words.
  for (const Case c : {Case{1.0, "1"}, Case{-0.0, "0"}, Case{0.5, "0.5"}, Case{1.25, "1.25"}, Case{1e15, "1000000000000000"},
                       Case{0.0000004, "0"}, Case{-2.5, "-2.5"}, Case{-7, "-7"}, Case{INFINITY, "inf"},
                       Case{-INFINITY, "-inf"}, Case{NAN, "NaN"}, Case{123456.1234567, "123456.123457"}}) {
    EXPECT_EQ(format_sim_number(c.value), c.text) << c.value;
  }
}

TEST(CalculatorCode, WritesEventsStepsTable) {
  // K: writes carry the value but no units; L: and A: add ", units"; H: events drop the value.
  EXPECT_EQ(write_code("K:PARKING_BRAKE_SET", "bool", 1.0), "1 (>K:PARKING_BRAKE_SET)");
  EXPECT_EQ(write_code("L:BBS757_THRUST_LEVER_L", "number", 1.25), "1.25 (>L:BBS757_THRUST_LEVER_L, number)");
  EXPECT_EQ(write_code("H:A320_Neo_CDU_1_BTN_1", "", 3), "(>H:A320_Neo_CDU_1_BTN_1)");
  EXPECT_EQ(write_code("A:LIGHT LANDING", "bool", 0), "0 (>A:LIGHT LANDING, bool)");

  // Bare K: and H: names get wrapped as events; text already in code form, names with a space, and
  // text without a colon stay unchanged.
  EXPECT_EQ(normalise_code("K:XPNDR_IDENT_ON"), "(>K:XPNDR_IDENT_ON)");
  EXPECT_EQ(normalise_code("H:X"), "(>H:X)");
  EXPECT_EQ(normalise_code("1 (>K:XPNDR_IDENT_ON)"), "1 (>K:XPNDR_IDENT_ON)");
  EXPECT_EQ(normalise_code("K:A B"), "K:A B");
  EXPECT_EQ(normalise_code("K"), "K");

  const crewcore::Step step{"K:AP_SPD_VAR_INC", "1 (>K:AP_SPD_VAR_DEC)", 3, 1};
  // Direction 1 repeats the first code and 0 the second; 8 requested repetitions give 3, and 0
  // gives an empty string.
  EXPECT_EQ(step_code(step, 1, 8), "(>K:AP_SPD_VAR_INC) (>K:AP_SPD_VAR_INC) (>K:AP_SPD_VAR_INC)");
  EXPECT_EQ(step_code(step, 0, 2), "1 (>K:AP_SPD_VAR_DEC) 1 (>K:AP_SPD_VAR_DEC)");
  EXPECT_EQ(step_code(step, 1, 0), "");

  // true sets each freeze to 1, starting with latitude and longitude; false sets them to 0, the
  // third being attitude.
  EXPECT_EQ(freeze_codes(true)[0], "1 (>K:FREEZE_LATITUDE_LONGITUDE_SET)");
  EXPECT_EQ(freeze_codes(false)[2], "0 (>K:FREEZE_ATTITUDE_SET)");
}

TEST(PoseBlock, StampThenTwelveValues) {
  std::array<double, 12> pose{};
  for (std::size_t i = 0; i < 12; ++i) pose[i] = static_cast<double>(i) + 0.5;
  auto block = encode_pose_block(-2.0, pose);
  double stamp = 0, last = 0;
  std::memcpy(&stamp, block.data(), 8);
  // The stamp is at offset 0 and value i at 8 + 8 × i, so the last is at 96 and the block is 104
  // bytes.
  std::memcpy(&last, block.data() + 96, 8);
  EXPECT_EQ(stamp, -2.0);
  EXPECT_EQ(last, 11.5);
  // Pose names map to 0 to 11; any other name yields nothing.
  EXPECT_EQ(pose_index("A:PLANE LATITUDE"), 0u);
  EXPECT_EQ(pose_index("A:ROTATION VELOCITY BODY Z"), 11u);
  EXPECT_FALSE(pose_index("A:SIM ON GROUND"));
}

TEST(CrewRegistry, RegistrationRules) {
  crewcore::Profile profile;
  auto add = [&](std::string get, std::string units) {
    crewcore::ProfileVar v;
    v.get = std::move(get);
    v.units = std::move(units);
    profile.vars.push_back(v);
  };
  add("L:X", "bool");
  add("A:PLANE ALTITUDE", "meters");
  add("P:FIELD", "number");
  add("A:", "");
  add("L:", "");
  add("a:lower", "");
  add("A", "");
  const CrewRegistry r = build_crew_registry(profile);
  // L:X, A:PLANE ALTITUDE, "A:" and "L:" are kept; P:FIELD, the lowercase name and "A" are not;
  // then 14 + 9 added names follow, starting with A:PLANE LATITUDE.
  ASSERT_EQ(r.vars.size(), 4u + 14u + 9u);
  EXPECT_EQ(r.vars[1], (SimVarSpec{"A:PLANE ALTITUDE", "meters"}));
  EXPECT_EQ(r.vars[2].name, "A:");
  EXPECT_EQ(r.vars[3].name, "L:");
  EXPECT_EQ(r.vars[4].name, "A:PLANE LATITUDE");
  EXPECT_EQ(r.vars.back().name, "A:AMBIENT PRECIP STATE");
}

TEST(ScanReply, Table) {
  auto parse = [](const std::string& text) { return parse_scan_reply(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); };
  // Rows are name, tab, value; "nope", "inf" and a line without a tab are skipped, spaces and a
  // trailing carriage return around a value are allowed, and "!overflow" sets the flag.
  auto b = parse("S3 7 2400 2\nL:A\t1\nL:B\tnope\nL:C\t inf\nno tab\nL:D\t +2.5 \r\n!overflow\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->run, 7u);
  EXPECT_EQ(b->total, 2400u);
  EXPECT_EQ(b->count, 2u);
  EXPECT_TRUE(b->overflow);
  EXPECT_EQ(b->rows, (std::vector<ScanRow>{{"L:A", 1}, {"L:D", 2.5}}));
  // The header needs its newline, the S3 tag and numeric fields; a plus sign and extra words after
  // it are accepted.
  EXPECT_FALSE(parse("S3 7 2400 2"));
  EXPECT_FALSE(parse("S2 7 2400 2\n"));
  EXPECT_FALSE(parse("S3 7 x 2\n"));
  EXPECT_TRUE(parse("S3 +7 1 0 extra words\r\n"));
}

}  // namespace
}  // namespace tre::sim::crew

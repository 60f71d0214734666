// docs/formats/sim-module-areas.md: the request page, values block, code batch, pose block and scan
// reply on the page are what the crew link and the finder write and read, and the module check's
// table is what the link tells the pilot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format_page.hpp"
#include "sim/crew/crew_link.hpp"
#include "sim/crew/crew_wire.hpp"
#include "sim/msfs/msfs_sample.hpp"

namespace tre::testing {
namespace {

namespace crew = sim::crew;
constexpr const char* kSimModuleAreasPage = "sim-module-areas.md";

// The first `n` bytes must be the example's; every byte after it zero.
void expect_prefix_then_zeros(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& example,
                              std::size_t size) {
  ASSERT_EQ(actual.size(), size);
  const std::vector<std::uint8_t> head(actual.begin(), actual.begin() + static_cast<long>(example.size()));
  EXPECT_EQ(head, example) << "the code writes\n" << hex_text(head);
  for (std::size_t i = example.size(); i < size; ++i) ASSERT_EQ(actual[i], 0) << "byte " << i;
}

// Each line: element 0 and element 2 of a flight-link answer area, then what the link takes.
TEST(SimModuleAreasPage, FlightAnswer) {
  const auto lines = example_lines(format_example(kSimModuleAreasPage, "flight-answer"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string marker_text, brake_text, arrow;
    in >> marker_text >> brake_text >> arrow;
    std::string expected;
    std::getline(in, expected);
    expected.erase(0, expected.find_first_not_of(' '));
    ASSERT_EQ(arrow, "->") << line;
    std::vector<double> elements(sim::msfs::kValuesAreaBytes / 8, 0.0);
    elements[0] = std::strtod(marker_text.c_str(), nullptr);
    elements[2] = std::strtod(brake_text.c_str(), nullptr);
    std::vector<std::byte> area(sim::msfs::kValuesAreaBytes);
    std::memcpy(area.data(), elements.data(), area.size());  // little-endian, as the module writes
    std::string took = "ignored";
    if (sim::msfs::module_answer_counts(area)) {
      took = sim::msfs::module_answer_brake(area) ? "answer, brake set" : "answer, brake not set";
    }
    EXPECT_EQ(took, expected) << line;
  }
}

TEST(SimModuleAreasPage, RequestPage) {
  const std::string text = format_example(kSimModuleAreasPage, "request-page");
  auto pages = crew::encode_crew_request(
      {{"A:PLANE LATITUDE", "degrees"}, {"L:S_OH_EXT_LT_BEACON", "number"}}, 7);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  expect_prefix_then_zeros(pages->front(), std::vector<std::uint8_t>(text.begin(), text.end()), crew::kAreaBytes);
}

TEST(SimModuleAreasPage, ValuesBlock) {
  const auto example = example_bytes(format_example(kSimModuleAreasPage, "values-block"));
  expect_prefix_then_zeros(crew::encode_crew_values(3, 7, {52.5, 1}), example, crew::kAreaBytes);

  std::vector<std::uint8_t> block(crew::kAreaBytes, 0);
  std::memcpy(block.data(), example.data(), example.size());
  auto decoded = crew::decode_crew_values(block.data(), block.size(), 3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->module_version, 3);
  EXPECT_EQ(decoded->echo, 7u);
  ASSERT_EQ(decoded->values.size(), 3u);
  EXPECT_EQ(decoded->values[0], 52.5);
  EXPECT_EQ(decoded->values[1], 1);
  EXPECT_EQ(decoded->values[2], 0);
  EXPECT_FALSE(crew::decode_crew_values(block.data(), crew::kAreaBytes - 1, 3)) << "a short block is ignored";
}

TEST(SimModuleAreasPage, CodeBatch) {
  const auto example = example_bytes(format_example(kSimModuleAreasPage, "code-batch"));
  std::uint32_t sequence = 5;
  auto batches = crew::pack_code_batches({"1 (>L:X, bool)", "(>H:B)"}, sequence);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(sequence, 6u);
  expect_prefix_then_zeros(batches.front(), example, crew::kAreaBytes);
  auto texts = crew::unpack_code_batch(batches.front().data(), batches.front().size());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"1 (>L:X, bool)", "(>H:B)"}));
}

TEST(SimModuleAreasPage, PoseBlock) {
  const auto example = example_bytes(format_example(kSimModuleAreasPage, "pose-block"));
  const auto block = crew::encode_pose_block(1000, {50.5, 4.25, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<std::uint8_t> bytes(block.begin(), block.end());
  EXPECT_EQ(bytes, example) << "the code writes\n" << hex_text(bytes);
}

TEST(SimModuleAreasPage, ScanReply) {
  const std::string text = format_example(kSimModuleAreasPage, "scan-reply");
  auto batch = crew::parse_scan_reply(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->run, 7u);
  EXPECT_EQ(batch->total, 120u);
  EXPECT_EQ(batch->count, 2u);
  EXPECT_TRUE(batch->overflow);
  EXPECT_EQ(batch->rows, (std::vector<crew::ScanRow>{{"L:SWITCH_1", 1}, {"A:LIGHT BEACON", 0.5}}));
}

TEST(SimModuleAreasPage, ModuleCheck) {
  const auto lines = example_lines(format_example(kSimModuleAreasPage, "module-check"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    const auto arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::map<std::string, double> field;
    std::istringstream words(line.substr(0, arrow));
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      field[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    }
    crew::CrewLinkShared shared;
    shared.connected = true;
    shared.connected_at_ms = static_cast<std::uint64_t>(field.at("connected_at"));
    shared.last_values_ms = static_cast<std::uint64_t>(field.at("last_values"));
    shared.module_version = field.at("version");
    shared.synced = field.at("synced") != 0;
    const auto text = crew::crew_sim_status_text(shared, static_cast<std::uint64_t>(field.at("now")));
    EXPECT_EQ(text.value_or("none"), line.substr(arrow + 4)) << line;
  }
}

}  // namespace
}  // namespace tre::testing

// docs/formats/pmdg-areas.md: the page's rows and event numbers are the tables the source reads
// by, and its control record is the bytes a left click on the logo lights sends.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "format_page.hpp"
#include "sim/pmdg/pmdg_fields.hpp"

namespace tre::testing {
namespace {

namespace pmdg = sim::pmdg;
constexpr const char* kPmdgPage = "pmdg-areas.md";

std::string pmdg_type_name(pmdg::PmdgType type) {
  switch (type) {
    case pmdg::PmdgType::Bool: return "bool";
    case pmdg::PmdgType::U8: return "u8";
    case pmdg::PmdgType::U16: return "u16";
    case pmdg::PmdgType::I16: return "i16";
    case pmdg::PmdgType::I32: return "i32";
    case pmdg::PmdgType::U32: return "u32";
    case pmdg::PmdgType::F32: return "f32";
    case pmdg::PmdgType::Text: return "text";
  }
  return "?";
}

TEST(PmdgAreasPage, LayoutIsTheTable) {
  std::vector<std::string> page;
  for (const auto& line : example_lines(format_example(kPmdgPage, "layout"))) {
    if (line.front() != '#') page.push_back(line);
  }
  const auto layout = pmdg::pmdg777_layout();
  ASSERT_EQ(page.size(), layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    std::istringstream words(page[i]);
    std::string name, type;
    std::uint32_t offset = 0, count = 0;
    words >> name >> offset >> count >> type;
    EXPECT_EQ(name, layout[i].name);
    EXPECT_EQ(offset, layout[i].offset) << name;
    EXPECT_EQ(count, layout[i].count) << name;
    EXPECT_EQ(type, pmdg_type_name(layout[i].type)) << name;
  }
  EXPECT_EQ(pmdg::kDataBytes, 684u);
}

TEST(PmdgAreasPage, EventsAndControlRecord) {
  const auto lines = example_lines(format_example(kPmdgPage, "events"));
  const auto events = pmdg::pmdg777_events();
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string name;
    std::uint32_t number = 0;
    words >> name >> number;
    EXPECT_EQ(name, events[i].name);
    EXPECT_EQ(number, events[i].number) << name;
  }
  auto call = pmdg::resolve_pmdg_event_name("EVT_OH_LIGHTS_LOGO:L");
  ASSERT_TRUE(call.ok());
  ASSERT_TRUE(call->click.has_value());
  std::vector<std::uint8_t> record(pmdg::kControlBytes);
  std::memcpy(record.data(), &call->event_id, 4);
  std::memcpy(record.data() + 4, &*call->click, 4);
  EXPECT_EQ(record, example_bytes(format_example(kPmdgPage, "record"))) << "the code writes\n" << hex_text(record);
}

}  // namespace
}  // namespace tre::testing

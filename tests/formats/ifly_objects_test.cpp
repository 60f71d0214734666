// docs/formats/ifly-objects.md: the page's block rows and command numbers are the tables the
// source reads by, and its record is the bytes a write sends.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "format_page.hpp"
#include "sim/ifly/ifly_fields.hpp"
#include "sim/ifly/ifly_sdk.hpp"

namespace tre::testing {
namespace {

namespace ifly = sim::ifly;
constexpr const char* kIflyPage = "ifly-objects.md";

std::string ifly_type_name(ifly::IflyType type) {
  switch (type) {
    case ifly::IflyType::U8: return "u8";
    case ifly::IflyType::Bool: return "bool";
    case ifly::IflyType::Text: return "text";
    case ifly::IflyType::I32: return "i32";
    case ifly::IflyType::F64: return "f64";
  }
  return "?";
}

TEST(IflyObjectsPage, BlockRowsAreTheTable) {
  std::vector<std::string> page;
  for (const auto& line : example_lines(format_example(kIflyPage, "fields"))) {
    if (line.front() != '#') page.push_back(line);
  }
  const auto fields = ifly::ifly737_fields();
  ASSERT_EQ(page.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::istringstream words(page[i]);
    std::string name, type;
    std::uint32_t offset = 0, count = 0;
    words >> name >> offset >> count >> type;
    EXPECT_EQ(name, fields[i].name);
    EXPECT_EQ(offset, fields[i].offset) << name;
    EXPECT_EQ(count, fields[i].count) << name;
    EXPECT_EQ(type, ifly_type_name(fields[i].type)) << name;
  }
  EXPECT_EQ(ifly::kBlockBytes, 3240u);
  const ifly::IflySdkNames names;
  EXPECT_EQ(names.block, "/iFly737MAX_SDK_FileMappingObject");
  EXPECT_EQ(names.mutex, "/iFly737MAX_SDK_Mutex");
  EXPECT_EQ(names.windows, (std::vector<std::string>{"iFly Plugin - MSFS2024", "iFly Plugin"}));
  EXPECT_EQ(names.lock_wait_ms, 50u);
}

TEST(IflyObjectsPage, CommandsAndRecord) {
  const auto lines = example_lines(format_example(kIflyPage, "commands"));
  const auto commands = ifly::ifly737_commands();
  ASSERT_EQ(lines.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string name;
    std::int32_t number = -1;
    words >> name >> number;
    EXPECT_EQ(name, commands[i].name);
    EXPECT_EQ(number, commands[i].number) << name;
  }
  const auto record = ifly::encode_ifly_command(215, 0, 1, 250);
  const std::vector<std::uint8_t> bytes(record.begin(), record.end());
  EXPECT_EQ(bytes, example_bytes(format_example(kIflyPage, "record"))) << "the code writes\n" << hex_text(bytes);
}

}  // namespace
}  // namespace tre::testing

// docs/formats/simconnect-xml.md: the installer turns the page's file into the page's result, leaves
// the result alone, and creates a missing file as the page shows it.
#include <gtest/gtest.h>

#include <string>

#include "format_page.hpp"
#include "sim/installers/simconnect_xml.hpp"

namespace tre::testing {
namespace {

constexpr const char* kSimconnectXmlPage = "simconnect-xml.md";

TEST(SimConnectXmlPage, EntryAddedOnce) {
  const std::string before = format_example(kSimconnectXmlPage, "before");
  const std::string after = format_example(kSimconnectXmlPage, "after");
  auto added = sim::add_server_entry(before);
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(added->has_value()) << "the entry was taken as there already";
  EXPECT_EQ(**added, after);
  auto again = sim::add_server_entry(after);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->has_value()) << "added a second time:\n" << again->value_or("");
}

TEST(SimConnectXmlPage, CreatedFile) {
  std::string crlf;
  for (char c : format_example(kSimconnectXmlPage, "created")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(sim::new_simconnect_xml(), crlf);
}

}  // namespace
}  // namespace tre::testing

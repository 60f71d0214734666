// docs/formats/local-store.md: the schema on the page is the one the store runs, and the kind
// column's texts are the ones it writes.
#include <gtest/gtest.h>

#include <string>

#include "flight/store.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

TEST(LocalStorePage, SchemaIsTheStoresOwn) {
  EXPECT_EQ(format_example("local-store.md", "schema"), std::string(flight::STORE_SCHEMA));
  EXPECT_EQ(flight::ACTIVE_FLIGHT_KEY, "active_flight");
  EXPECT_EQ(flight::OUTBOX_PAGE_SIZE, 200);
  EXPECT_EQ(flight::outbox_kind_text(flight::OutboxKind::Position), "position");
  EXPECT_EQ(flight::outbox_kind_text(flight::OutboxKind::Event), "event");
}

}  // namespace
}  // namespace tre::testing

/*
 * Tests Result, which holds either a value or an error. With one type argument the error is a
 * message built by fail; a second argument gives a typed error, marked with unexpected. Status
 * default-constructs as success.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tre {
namespace {

Result<int> parse_digit(char c) {
  // Both returns convert implicitly: the fail(...) call to the error side and the int to the value
  // side.
  if (c < '0' || c > '9') return fail("That is not a digit.");
  return c - '0';
}

TEST(Result, CarriesValueOrSentence) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "That is not a digit.");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  ASSERT_TRUE(r);
  // std::move(r).value() moves the move-only pointer out of the result.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = fail("Could not save settings.");
  EXPECT_EQ(f.error().message, "Could not save settings.");
  Result<std::string> text = "converted";
  EXPECT_EQ(*text, "converted");
}

enum class Refusal { NotFound, TooOld };

TEST(Result, TypedErrorsAreToldApart) {
  Result<int, Refusal> missing = unexpected(Refusal::NotFound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Refusal::NotFound);
  Result<int, Refusal> found = 4;
  EXPECT_EQ(*found, 4);

  // The same type on both sides: the marker alone decides.
  Result<int, int> code = unexpected(426);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), 426);
  Result<int, int> count = 426;
  ASSERT_TRUE(count);

  // A move-only error can be moved out the same way as a value, through std::move(gone).error().
  Result<void, std::unique_ptr<int>> gone = unexpected(std::make_unique<int>(9));
  ASSERT_FALSE(gone.ok());
  auto owned = std::move(gone).error();
  EXPECT_EQ(*owned, 9);
  EXPECT_TRUE((Result<void, Refusal>{}.ok()));
}

}  // namespace
}  // namespace tre

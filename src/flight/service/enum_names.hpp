#pragma once
// Reading a small enumeration written as one of its upper-case names, with the strict reader's
// wording for anything else.

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tre::flight::detail {

template <class E, std::size_t N>
Result<E> read_enum_name(const json::Json& value, const std::array<std::string_view, N>& names,
                         std::string_view what) {
  if (!value.is_string()) {
    return fail("invalid type: " + json::describe(value) + ", expected " + std::string(what));
  }
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  std::string message = fmt::format("unknown variant `{}`, expected one of ", text);
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    fmt::format_to(std::back_inserter(message), "`{}`", names[i]);
  }
  return fail(std::move(message));
}

}  // namespace tre::flight::detail

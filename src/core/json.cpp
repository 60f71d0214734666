#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tre::json {

namespace {

// A text as error messages quote it: in double quotes, with quote, backslash and controls escaped,
// cut like every outside text an error names.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : cut_for_message(text)) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Error invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

template <class T>
Result<T> read_integer(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      } else if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
      }
      return static_cast<T>(v);
    }
    if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
    return static_cast<T>(v);
  }
  return invalid_type(value, name);
}

}  // namespace

// ---- reading --------------------------------------------------------------------------------

std::string cut_for_message(std::string_view text) {
  constexpr std::size_t kMaxChars = 40;
  // Broken UTF-8 is cut by bytes: an error text must never grow with what it names.
  if (!utf8::is_valid(text)) {
    if (text.size() <= kMaxChars) return utf8::decode_lossy(text);
    return utf8::decode_lossy(text.substr(0, kMaxChars)) + "\xE2\x80\xA6";
  }
  std::string_view head = utf8::truncate_chars(text, kMaxChars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xE2\x80\xA6";
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "value";
}

Result<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }

Result<double> read_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return invalid_type(value, "f64");
}

Result<double> read_f64_or_nan(const Json& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return read_f64(value);
}

Result<bool> read_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return invalid_type(value, "a boolean");
}

Result<std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return invalid_type(value, "a string");
}

Result<std::size_t> read_variant(const Json& value, std::initializer_list<std::string_view> variants) {
  auto expected = [&] {
    std::string s;
    for (auto v : variants) {
      if (!s.empty()) s += ", ";
      s += fmt::format("`{}`", v);
    }
    return s;
  };
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else if (value.is_object() && value.size() == 1) {
    // A variant with content: the enumerations read here have none.
    return fail("invalid type: " + describe(value.begin().value()) + ", expected unit variant");
  } else {
    return invalid_type(value, "one of " + expected());
  }
  std::size_t i = 0;
  for (auto v : variants) {
    if (*name == v) return i;
    ++i;
  }
  return fail("unknown variant `" + cut_for_message(*name) + "`, expected one of " + expected());
}

Result<Record> Record::open(const Json& value, std::string_view record,
                            std::initializer_list<std::string_view> fields,
                            std::size_t min_array_len) {
  Record r;
  r.record_ = std::string(record);
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  if (value.is_object()) {
    // Only the listed keys are looked at: an unlisted key is skipped with its whole value, and a
    // key repeated inside that value is none of this record's business.
    for (const auto& member : value.get_ref<const Json::object_t&>()) {
      for (std::size_t i = 0; i < r.fields_.size(); ++i) {
        if (r.fields_[i] != member.first) continue;
        if (r.values_[i] != nullptr) {
          return fail("duplicate field `" + cut_for_message(member.first) + "`");
        }
        r.values_[i] = &member.second;
        break;
      }
    }
    return r;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    const std::size_t need = std::min(min_array_len, fields.size());
    if (n > fields.size() || n < need) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", n, record,
                              fields.size()));
    }
    for (std::size_t i = 0; i < n; ++i) r.values_[i] = &value[i];
    return r;
  }
  return invalid_type(value, r.record_);
}

const Json* Record::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Result<const Json*> Record::require(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  return v;
}

}  // namespace tre::json

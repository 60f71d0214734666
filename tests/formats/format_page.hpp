#pragma once
// Reads the worked examples out of the format pages (docs/formats/*.md), so that each page's
// example is checked against the code that speaks the format and a page cannot drift from it.
//
// An example is the fenced block that follows a line "<!-- example: NAME -->" on its page.
// Byte examples are hexadecimal pairs; white space between pairs is free and "#" starts a comment
// that runs to the end of the line.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tre::testing {

inline std::filesystem::path format_page_path(std::string_view page) {
  const char* fixtures = std::getenv("TRELON_TEST_FIXTURES");
  return std::filesystem::path(fixtures ? fixtures : "tests/fixtures") / ".." / ".." / "docs" / "formats" /
         std::string(page);
}

// The text of the example NAME on PAGE (without its fences, ending in a line break), or the empty
// text after a test failure naming what is missing.
inline std::string format_example(std::string_view page, std::string_view name) {
  std::ifstream in(format_page_path(page), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no format page " << format_page_path(page);
    return {};
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const std::string marker = "<!-- example: " + std::string(name) + " -->";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << page << " has no example " << name;
    return {};
  }
  const std::size_t fence = text.find("```", at);
  const std::size_t body = text.find('\n', fence);
  const std::size_t close = body == std::string::npos ? body : text.find("\n```", body);
  if (fence == std::string::npos || body == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "the example " << name << " on " << page << " has no fenced block";
    return {};
  }
  return text.substr(body + 1, close - body);
}

// A fresh folder under /tmp for one test, removed with its contents at the end.
class PageTempDir {
 public:
  PageTempDir() {
    std::string pattern = "/tmp/tre-page-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PageTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PageTempDir(const PageTempDir&) = delete;
  PageTempDir& operator=(const PageTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of a hexadecimal example.
inline std::vector<std::uint8_t> example_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) {
      EXPECT_TRUE(c == ' ' || c == '\n' || c == '\t') << "stray character '" << c << "' in a byte example";
      EXPECT_EQ(high, -1) << "a byte example splits a pair";
      high = -1;
      continue;
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  EXPECT_EQ(high, -1) << "a byte example ends inside a pair";
  return out;
}

// The example's lines that hold anything, in order.
inline std::vector<std::string> example_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
  }
  return out;
}

// What follows "#" on an example line, without the spaces around it.
// The one line of a named example that holds a single line.
inline std::string example_line(std::string_view page, std::string_view name) {
  auto lines = example_lines(format_example(page, name));
  EXPECT_EQ(lines.size(), 1u) << name;
  return lines.empty() ? std::string() : lines.front();
}

inline std::string comment_of(const std::string& line) {
  const auto hash = line.find('#');
  if (hash == std::string::npos) return {};
  auto text = line.substr(hash + 1);
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Hexadecimal pairs separated by spaces, for failure messages that show what the code produced.
inline std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += (i % 16 == 0) ? '\n' : ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace tre::testing

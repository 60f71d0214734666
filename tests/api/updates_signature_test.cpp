// minisign verification against signatures made by Debian's minisign, and the version order the
// update client offers releases by.

#include <gtest/gtest.h>

#include <compare>
#include <functional>

#include "api/minisign.hpp"
#include "api/updates_semver.hpp"
#include "updates_support.hpp"

namespace tre::api {
namespace {

using testing::SigningKey;
using testing::TempDir;

struct Keys {
  TempDir dir;
  SigningKey key{dir.path() / "main"};
  SigningKey other{dir.path() / "other"};
};

Keys& keys() {
  static Keys k;
  return k;
}

// Changes one character of a base64 line of the signature file without breaking the base64.
std::string with_line(const std::string& sig, int line, const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines[line] = change(lines[line]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string flip_byte(const std::string& b64, std::size_t at) {
  std::string raw = testing::unbase64(b64);
  raw[at] ^= 0x01;
  return testing::base64(raw);
}

TEST(UpdateSignature, Table) {
  const std::string file = "the release archive\n" + std::string(1000, 'x');
  const auto key = minisign::read_public_key(keys().key.public_key());
  ASSERT_TRUE(key) << key.error().message;
  const std::string hashed = keys().key.sign_text(file, true);
  const std::string plain = keys().key.sign_text(file, false);
  std::string changed_file = file;
  changed_file[5] ^= 0x20;

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"pre-hashed ED form", file, hashed, true},
      {"plain Ed form", file, plain, true},
      {"as base64 of the file", file, testing::base64(hashed), true},
      {"a changed byte in the file (ED)", changed_file, hashed, false},
      {"a changed byte in the file (Ed)", changed_file, plain, false},
      {"a longer file", file + "!", hashed, false},
      {"a changed trusted comment", file,
       with_line(hashed, 2, [](std::string l) { return l + " "; }), false},
      {"a changed key id", file, with_line(hashed, 1, [](std::string l) { return flip_byte(l, 3); }), false},
      {"a changed signature byte", file, with_line(hashed, 1, [](std::string l) { return flip_byte(l, 20); }),
       false},
      {"a changed global signature", file, with_line(hashed, 3, [](std::string l) { return flip_byte(l, 0); }),
       false},
      {"a broken signature's base64", file,
       with_line(hashed, 1, [](std::string l) { return l.substr(0, 10) + "*" + l.substr(11); }), false},
      {"an unknown algorithm", file,
       with_line(hashed, 1,
                 [](std::string l) {
                   std::string raw = testing::unbase64(l);
                   raw[1] = 'X';
                   return testing::base64(raw);
                 }),
       false},
      {"signed by another key", file, keys().other.sign_text(file), false},
      {"no signature at all", file, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minisign::verify(c.message, c.signature, *key).ok(), c.ok) << c.name;
  }
}

TEST(UpdateSignature, PublicKeyForms) {
  const std::string file_text = testing::read_file(keys().key.pub());
  EXPECT_EQ(keys().key.public_key().size(), 152u);  // the form the build setting carries
  EXPECT_TRUE(minisign::read_public_key(keys().key.public_key()));
  EXPECT_TRUE(minisign::read_public_key(file_text));
  EXPECT_FALSE(minisign::read_public_key(""));
  EXPECT_FALSE(minisign::read_public_key("not a key"));
  EXPECT_FALSE(minisign::read_public_key(testing::base64("untrusted comment: x\nAAAA\n")));
}

std::strong_ordering order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x) << a;
  EXPECT_TRUE(y) << b;
  return compare_semver(*x, *y);
}

TEST(UpdateVersion, OrderTable) {
  // Each version ranks below the next one.
  const char* ascending[] = {"0.3.2",          "0.3.13-alpha",  "0.3.13-alpha.1", "0.3.13-alpha.beta",
                             "0.3.13-beta",    "0.3.13-beta.2", "0.3.13-beta.11", "0.3.13-rc.1",
                             "0.3.13",         "0.3.14",        "0.4.0",          "1.0.0-0",
                             "1.0.0-1",        "1.0.0-a",       "1.0.0",          "2.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(order(ascending[i], ascending[i + 1]), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(order(ascending[i + 1], ascending[i]), std::strong_ordering::greater);
  }
  // Numeric pre-release parts of any length.
  EXPECT_EQ(order("10.0.0-99999999999999999999999.1", "10.0.0"), std::strong_ordering::less);
  EXPECT_EQ(order("10.0.0-99999999999999999999999", "10.0.0-100000000000000000000000"),
            std::strong_ordering::less);
  EXPECT_EQ(order("10.0.0-99999999999999999999999.1", "10.0.0-99999999999999999999999.2"),
            std::strong_ordering::less);
  EXPECT_EQ(order("0.3.13+build.7", "0.3.13"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.3.13-rc.1+a", "0.3.13-rc.1+b"), std::strong_ordering::equal);
}

TEST(UpdateVersion, RefusedTexts) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0+", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "-1.0.0",
                          "99999999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  auto v = parse_semver("1.2.3-rc.1+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "exp.sha.5114f85");
}

}  // namespace
}  // namespace tre::api

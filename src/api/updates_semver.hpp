#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order:
// the update client offers a release only when its version is greater than the running one.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tre::api {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // after "+"; ignored by the order
};

// Strict reading: numbers without leading zeros, identifiers of [0-9A-Za-z-], no empty part.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first; a pre-release comes before its release; pre-release identifiers
// compare one by one (numeric ones as numbers and below alphanumeric ones, others in ASCII order),
// a shorter list first when all before are equal. Build metadata plays no part.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tre::api

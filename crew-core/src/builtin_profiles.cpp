/*
 * Gives access to the built-in table of named profile texts and picks the profile for an aircraft
 * title. find_embedded_profile loads every text in the table first and aborts the program,
 * printing the profile's name and error to stderr, if any one fails to load. It then returns the
 * first loaded profile, in table order, that has a title fragment contained in the lower-cased
 * aircraft title. If none matches, it returns the table's first profile.
 */
#include "crewcore/builtin_profiles.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "embedded_profiles_table.hpp"

namespace crewcore {

std::span<const EmbeddedProfile> embedded_profiles() {
  return {detail::kEmbeddedProfiles, detail::kEmbeddedProfileCount};
}

// Names are compared exactly and case-sensitively; the first row with that name wins.
std::optional<std::string_view> embedded_profile_text(std::string_view name) {
  for (const auto& row : embedded_profiles()) {
    if (row.name == name) return row.text;
  }
  return std::nullopt;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z are changed; other bytes, including non-ASCII ones, are copied unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Profile find_embedded_profile(std::string_view aircraft_title) {
  // Every text is loaded before matching, so a broken built-in text is found whatever the title.
  std::vector<Profile> loaded;
  loaded.reserve(detail::kEmbeddedProfileCount);
  for (const auto& row : embedded_profiles()) {
    auto p = parse_profile(row.text);
    if (!p.ok()) {
      std::fprintf(stderr, "embedded profile %.*s: %s\n", static_cast<int>(row.name.size()),
                   row.name.data(), p.error().text().c_str());
      std::abort();
    }
    loaded.push_back(std::move(*p));
  }
  const std::string title = ascii_lowercase(aircraft_title);
  for (auto& p : loaded) {
    for (const auto& fragment : p.titles) {
      // The match is a case-insensitive substring test, so a title such as "My Jet A" matches the
      // fragment "jet".
      if (title.find(ascii_lowercase(fragment)) != std::string::npos) return std::move(p);
    }
  }
  return std::move(loaded.front());
}

ProfileInfo profile_info(const Profile& profile) {
  return {profile.name, profile.label, profile.version, profile.vars.size(),
          profile.name == "generic"};
}

}  // namespace crewcore

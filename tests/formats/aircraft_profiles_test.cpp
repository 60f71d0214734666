// docs/formats/aircraft-profiles.md: the worked profile loads to exactly what the page says it
// resolves to, and every refused text on the page gets the page's sentence.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "crewcore/builtin_profiles.hpp"
#include "crewcore/profile.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

constexpr const char* kAircraftProfilesPage = "aircraft-profiles.md";

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : std::string(separator)) + t;
  return out;
}

// One resolved variable in the page's line form.
std::string var_line(std::size_t position, const crewcore::ProfileVar& v) {
  std::string line = fmt::format("#{} {} set={} units={} class={} tol={}", position, v.get, v.set.value_or("none"),
                                 v.units, crewcore::var_class_name(v.var_class), v.tol);
  if (v.step) line += fmt::format(" step={}/{}/{}/{}", v.step->inc, v.step->dec, v.step->max_per_frame, v.step->click);
  if (v.transform) line += " transform=" + *v.transform;
  if (v.map) {
    std::vector<std::string> entries;
    for (const auto& [key, code] : *v.map) entries.push_back(fmt::format("{}:{}", key, code));
    line += " map=" + joined(entries, ",");
  }
  return line;
}

TEST(AircraftProfilesPage, WorkedProfileResolves) {
  auto loaded = crewcore::parse_profile(format_example(kAircraftProfilesPage, "profile"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const crewcore::Profile& p = *loaded;

  auto generic = crewcore::parse_profile(*crewcore::embedded_profile_text("generic"));
  ASSERT_TRUE(generic.ok());

  std::vector<std::string> actual;
  actual.push_back(fmt::format("name={} label=\"{}\" version={} titles={} sdk={} vars={}", p.name, p.label, p.version,
                               joined(p.titles, "|"), p.sdk ? crewcore::sdk_kind_name(*p.sdk) : "none",
                               p.vars.size()));
  // The variables that are not generic's as generic defines them, in list order.
  for (std::size_t i = 0; i < p.vars.size(); ++i) {
    if (i < generic->vars.size() && p.vars[i] == generic->vars[i]) continue;
    actual.push_back(var_line(i, p.vars[i]));
  }
  EXPECT_EQ(joined(actual, "\n") + "\n", joined(example_lines(format_example(kAircraftProfilesPage, "resolved")), "\n") + "\n");
}

TEST(AircraftProfilesPage, RefusedTexts) {
  std::istringstream in(format_example(kAircraftProfilesPage, "refusals"));
  std::string text;
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("=> ")) {
      text += line + "\n";
      continue;
    }
    ++cases;
    auto loaded = crewcore::parse_profile(text);
    if (loaded.ok()) {
      ADD_FAILURE() << "loaded:\n" << text;
    } else {
      EXPECT_EQ(loaded.error().text(), line.substr(3)) << text;
    }
    text.clear();
  }
  EXPECT_TRUE(text.empty()) << "a case without its sentence:\n" << text;
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace tre::testing

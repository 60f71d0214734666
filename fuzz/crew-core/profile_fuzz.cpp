// Loads arbitrary text as a profile (includes resolve against the built-in table) and resolves a
// few values for every variable that loads, as the engine would.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crewcore/expr.hpp"
#include "crewcore/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = crewcore::parse_profile(text);
  auto second = crewcore::parse_profile(text);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (!(first.error() == second.error()) || first.error().text().empty()) std::abort();
    return 0;
  }
  if (!(*first == *second)) std::abort();
  for (const auto& var : first->vars) {
    for (double v : {0.0, 1.0, -2.5, 1e300, std::nan("")}) {
      (void)crewcore::resolve_set_action(var, v);
    }
    (void)crewcore::code_with_value_one(var);
    (void)crewcore::is_angle_var(var);
  }
  return 0;
}

// Evaluates arbitrary text as a transform expression and uses it as calculator code.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "crewcore/expr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (double v : {1.5, -0.0, std::nan(""), HUGE_VAL, -1e18}) {
    auto r = crewcore::eval_expression(text, v);
    if (!r.ok() && r.error().text().empty()) std::abort();
    (void)crewcore::substitute_value(text, r.ok() ? *r : v);
    std::map<std::int64_t, std::string> keys{{0, "a"}, {10, "b"}, {INT64_MAX, "c"}};
    (void)crewcore::var_map_lookup(keys, r.ok() ? *r : v);
  }
  return 0;
}

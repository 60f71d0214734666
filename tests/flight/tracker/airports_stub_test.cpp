// Stand-in airport table for the tracker tests until the embedded table is part of the build:
// a few rows with the same rounding as the table, and the same distance formula.
#include <algorithm>
#include <array>
#include <cmath>

#include "flight/airports.hpp"

namespace tre::flight {

namespace {
constexpr std::array<Airport, 10> kRows = {{
    {"EBAW", 51.1894, 4.4603},
    {"EBBR", 50.9014, 4.4844},
    {"EBOS", 51.1998, 2.8747},
    {"EGLL", 51.4706, -0.4619},
    {"EGWU", 51.5530, -0.4182},
    {"EHAM", 52.3086, 4.7639},
    {"EHLE", 52.4603, 5.5272},
    {"EHRD", 51.9569, 4.4372},
    {"KJFK", 40.6394, -73.7793},
    {"KLGA", 40.7772, -73.8726},
}};
}  // namespace

double great_circle_nm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double k = 0.017453292519943295;
  const double p1 = lat1 * k, p2 = lat2 * k;
  const double a = std::pow(std::sin((p2 - p1) / 2), 2) +
                   std::cos(p1) * std::cos(p2) * std::pow(std::sin(((lon2 - lon1) * k) / 2), 2);
  return 6880.13 * std::asin(std::min(1.0, std::sqrt(a)));
}

std::optional<Airport> find_airport(std::string_view icao) {
  for (const auto& row : kRows) {
    if (row.icao == icao) return row;
  }
  return std::nullopt;
}

std::optional<std::pair<Airport, double>> nearest_airport(double lat, double lon) {
  std::optional<std::pair<Airport, double>> best;
  for (const auto& row : kRows) {
    const double d = great_circle_nm(lat, lon, row.lat, row.lon);
    if (!best || d < best->second) best = std::make_pair(row, d);
  }
  return best;
}

}  // namespace tre::flight

#pragma once
// The embedded airport table and great-circle distance (interface; the table lands separately).

#include <optional>
#include <string_view>
#include <utility>

namespace tre::flight {

struct Airport {
  std::string_view icao;
  double lat;
  double lon;
};

std::optional<Airport> find_airport(std::string_view icao);
std::optional<std::pair<Airport, double>> nearest_airport(double lat, double lon);
double great_circle_nm(double lat1, double lon1, double lat2, double lon2);

}  // namespace tre::flight

#include "airports/airports.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tre::airports {

namespace detail {
// Generated at build time from airports.dat (see tools/airports/embed.cmake).
extern const std::string_view kAirportTableText;
}  // namespace detail

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Total order of doubles (-0 before +0, NaN at the ends), so that the comparison of distances is
// defined for every value great_circle_nm could give.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace

double great_circle_nm(double lat1, double lon1, double lat2, double lon2) {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dphi = std::sin((phi2 - phi1) / 2);
  const double dlambda = std::sin(((lon2 - lon1) * kDegToRad) / 2);
  const double a = dphi * dphi + std::cos(phi1) * std::cos(phi2) * dlambda * dlambda;
  double root = std::sqrt(a);
  // Rounding can push √a just past 1, and a position that is not a number gives NaN: both become
  // the antipodal distance instead of leaving asin's domain.
  if (!(root <= 1.0)) root = 1.0;
  return kEarthDiameterNm * std::asin(root);
}

AirportTable AirportTable::parse(std::string_view json_text) {
  // Trailing non-blank text and malformed values make parse fail instead of throwing.
  const auto doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};

  std::size_t code_bytes = 0;
  for (const auto& row : doc) {
    if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_number() ||
        !row[2].is_number()) {
      return {};
    }
    code_bytes += row[0].get_ref<const std::string&>().size();
  }

  AirportTable table;
  table.codes_ = std::make_unique<char[]>(code_bytes == 0 ? 1 : code_bytes);
  table.rows_.reserve(doc.size());
  char* cursor = table.codes_.get();
  for (const auto& row : doc) {
    const auto& code = row[0].get_ref<const std::string&>();
    std::memcpy(cursor, code.data(), code.size());
    table.rows_.push_back(
        Airport{std::string_view(cursor, code.size()), row[1].get<double>(), row[2].get<double>()});
    cursor += code.size();
  }
  return table;
}

std::optional<Airport> AirportTable::find(std::string_view icao) const {
  // string_view compares like memcmp with the shorter prefix first: the order of the list.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), icao,
                             [](const Airport& row, std::string_view key) { return row.icao < key; });
  if (it == rows_.end() || it->icao != icao) return std::nullopt;
  return *it;
}

std::optional<std::pair<Airport, double>> AirportTable::nearest(double lat, double lon) const {
  if (rows_.empty()) return std::nullopt;
  const Airport* best = &rows_.front();
  double best_nm = great_circle_nm(lat, lon, best->lat, best->lon);
  for (const Airport& row : rows_) {
    const double nm = great_circle_nm(lat, lon, row.lat, row.lon);
    // Strictly smaller only: of equally near rows the earlier one stays.
    if (total_less(nm, best_nm)) {
      best = &row;
      best_nm = nm;
    }
  }
  return std::pair<Airport, double>{*best, best_nm};
}

double AirportTable::distance_to(std::string_view icao, double lat, double lon) const {
  const auto airport = find(icao);
  if (!airport) return kUnknownAirportDistanceNm;
  return great_circle_nm(lat, lon, airport->lat, airport->lon);
}

std::string_view airport_table_text() { return detail::kAirportTableText; }

const AirportTable& airport_table() {
  // A function-local static: one thread parses, concurrent first callers wait for it.
  static const AirportTable table = AirportTable::parse(detail::kAirportTableText);
  return table;
}

std::optional<Airport> find_airport(std::string_view icao) { return airport_table().find(icao); }

std::optional<std::pair<Airport, double>> nearest_airport(double lat, double lon) {
  return airport_table().nearest(lat, lon);
}

double distance_to_airport(std::string_view icao, double lat, double lon) {
  return airport_table().distance_to(icao, lat, lon);
}

}  // namespace tre::airports

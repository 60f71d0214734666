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
  // The latitude order serves `nearest`, whose bound holds only for latitudes on the globe.
  const bool on_globe = std::all_of(table.rows_.begin(), table.rows_.end(),
                                    [](const Airport& row) { return std::fabs(row.lat) <= 90.0; });
  if (on_globe) {
    table.by_lat_.resize(table.rows_.size());
    for (std::uint32_t i = 0; i < table.by_lat_.size(); ++i) table.by_lat_[i] = i;
    std::stable_sort(table.by_lat_.begin(), table.by_lat_.end(),
                     [&rows = table.rows_](std::uint32_t a, std::uint32_t b) { return rows[a].lat < rows[b].lat; });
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
  std::size_t best = 0;
  double best_nm = great_circle_nm(lat, lon, rows_.front().lat, rows_.front().lon);
  // Of equally near rows the earlier one stays, in whatever order they are visited.
  auto consider = [&](std::size_t i) {
    const double nm = great_circle_nm(lat, lon, rows_[i].lat, rows_[i].lon);
    if (total_less(nm, best_nm) || (!total_less(best_nm, nm) && i < best)) {
      best = i;
      best_nm = nm;
    }
  };
  if (by_lat_.empty() || !(std::fabs(lat) <= 90.0)) {
    // Off the globe's latitudes (or not a number) the bound below does not hold: every row.
    for (std::size_t i = 1; i < rows_.size(); ++i) consider(i);
    return std::pair<Airport, double>{rows_[best], best_nm};
  }
  // A great circle spans at least the two ends' difference in latitude, so a row whose latitude
  // alone lies further than the nearest so far cannot be nearer, nor can any row beyond it. The
  // margin is far above the rounding of either figure: a row that could tie is never skipped.
  const double nm_per_degree = kEarthRadiusNm * kDegToRad;
  auto beyond = [&](std::uint32_t i) {
    return std::fabs(rows_[i].lat - lat) * nm_per_degree > best_nm * (1.0 + 1e-9) + 1e-6;
  };
  auto up = std::lower_bound(by_lat_.begin(), by_lat_.end(), lat,
                             [this](std::uint32_t i, double value) { return rows_[i].lat < value; });
  auto down = up;
  for (;;) {
    const bool go_up = up != by_lat_.end() && !beyond(*up);
    const bool go_down = down != by_lat_.begin() && !beyond(*(down - 1));
    if (!go_up && !go_down) break;
    if (go_up) consider(*up++);
    if (go_down) consider(*--down);
  }
  return std::pair<Airport, double>{rows_[best], best_nm};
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

#pragma once
// The airport list the client carries with it: naming the airport an aircraft sits at or lands at,
// checking that the aircraft stands at the planned departure airport, and measuring distances to
// airports without asking the airline. No I/O: the list is compiled into the program.
//
// Codes are compared byte for byte: callers pass them as they hold them (no trimming, no case
// change; the departure check upper-cases the pilot's entry itself).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tre::airports {

// One row of the list. `icao` points into the table that handed the row out; rows of the built-in
// table stay valid for the life of the process.
struct Airport {
  std::string_view icao;
  double lat;  // degrees, north positive
  double lon;  // degrees, east positive
};

// Twice the Earth radius of 3440.065 NM: the one sphere every distance of the tracking side uses.
inline constexpr double kEarthRadiusNm = 3440.065;
inline constexpr double kEarthDiameterNm = 6880.13;

// What distance_to_airport gives for a code the table lacks, so that every "closer than so many
// NM" test fails for it.
inline constexpr double kUnknownAirportDistanceNm = std::numeric_limits<double>::max();

// Great-circle distance in NM between two positions in degrees (haversine). Never fails: a
// position that is not a number (or not finite) lies half the globe away (10807.28 NM) from
// everything, so a broken sample never looks close to an airport.
double great_circle_nm(double lat1, double lon1, double lat2, double lon2);

// A parsed airport list: rows in the order of the text, which must be byte order of the codes
// (lookups rely on it and do not sort). Immutable once built; movable, not copyable.
class AirportTable {
 public:
  AirportTable() = default;

  // Reads the list's JSON text: one array of [code, latitude, longitude] triples. Any fault (a
  // malformed value, a row that is not a triple of text, number and number, text after the closing
  // bracket) gives an empty table; there is no message, since the only such text is our own.
  static AirportTable parse(std::string_view json_text);

  std::span<const Airport> rows() const { return rows_; }
  bool empty() const { return rows_.empty(); }

  // The row whose code equals `icao` byte for byte (binary search), or nothing.
  std::optional<Airport> find(std::string_view icao) const;
  // The nearest row and its distance in NM; of equally near rows the earlier one wins. Nothing
  // only when the table is empty. Rows are visited outwards from the position's latitude and only
  // while their latitude alone is not further away than the nearest so far, which leaves the
  // answer exactly that of a scan of every row.
  std::optional<std::pair<Airport, double>> nearest(double lat, double lon) const;
  // Distance in NM from the position to the airport `icao`, or kUnknownAirportDistanceNm.
  double distance_to(std::string_view icao, double lat, double lon) const;

 private:
  std::unique_ptr<char[]> codes_;  // every row's code, back to back; rows_ point into it
  std::vector<Airport> rows_;
  // Indices of rows_ in ascending latitude (then row order); empty when a row lies off the globe.
  std::vector<std::uint32_t> by_lat_;
};

// The built-in table, parsed at the first call from any thread (others wait); later calls are
// lock-free. Empty only if the compiled-in text were unreadable.
const AirportTable& airport_table();

// The built-in table's lookups (see AirportTable).
std::optional<Airport> find_airport(std::string_view icao);
std::optional<std::pair<Airport, double>> nearest_airport(double lat, double lon);
double distance_to_airport(std::string_view icao, double lat, double lon);

// The compiled-in JSON text of the table, for tests of the shipped data.
std::string_view airport_table_text();

}  // namespace tre::airports

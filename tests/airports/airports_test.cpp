#include "airports/airports.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tre::airports {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAntipodalNm = 10807.28;

bool has_at_most_four_decimals(double v) { return std::round(v * 1e4) / 1e4 == v; }

TEST(GreatCircle, KnownDistances) {
  struct Case {
    double lat1, lon1, lat2, lon2, nm;
  };
  const Case cases[] = {
      {51.4707, -0.4599, 40.6394, -73.7793, 2991.27},  // Heathrow to Kennedy
      {40.6394, -73.7793, 51.4707, -0.4599, 2991.27},  // and back
      {0, 0, 0, 1, 60.04},                             // one degree of arc
      {0, 0, 1, 0, 60.04},
      {0, 0, 0, 180, kAntipodalNm},
      {90, 0, -90, 0, kAntipodalNm},
      {12.34, 56.78, 12.34, 56.78, 0},
      {-33.9461, 151.1772, -33.9461, 151.1772, 0},
      {0, 179.5, 0, -179.5, 60.04},  // across the date line
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(great_circle_nm(c.lat1, c.lon1, c.lat2, c.lon2), c.nm, 0.005)
        << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
  }
}

TEST(GreatCircle, NonFiniteInputLiesHalfTheGlobeAway) {
  const double bad[] = {kNaN, kInf, -kInf};
  for (double b : bad) {
    for (int slot = 0; slot < 4; ++slot) {
      double args[4] = {51.4707, -0.4599, 40.6394, -73.7793};
      args[slot] = b;
      const double nm = great_circle_nm(args[0], args[1], args[2], args[3]);
      EXPECT_NEAR(nm, kAntipodalNm, 0.005) << "slot " << slot << " value " << b;
    }
  }
}

TEST(AirportTableText, ShippedListKeepsItsFormat) {
  const std::string_view text = airport_table_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string_view::npos) << "white space in the list";

  const auto rows = airport_table().rows();
  ASSERT_FALSE(rows.empty()) << "the compiled-in list did not parse";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Airport& row = rows[i];
    ASSERT_EQ(row.icao.size(), 4u) << row.icao;
    for (char ch : row.icao) {
      EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << row.icao;
    }
    EXPECT_TRUE(row.lat >= -90.0 && row.lat <= 90.0) << row.icao << " lat " << row.lat;
    EXPECT_TRUE(row.lon >= -180.0 && row.lon <= 180.0) << row.icao << " lon " << row.lon;
    EXPECT_TRUE(has_at_most_four_decimals(row.lat)) << row.icao << " lat " << row.lat;
    EXPECT_TRUE(has_at_most_four_decimals(row.lon)) << row.icao << " lon " << row.lon;
    // Strictly increasing in byte order: sorted for binary search, and every code once.
    if (i > 0) {
      EXPECT_LT(rows[i - 1].icao, row.icao) << "row " << i;
    }
  }
}

TEST(FindAirport, EveryShippedRowFindsItself) {
  for (const Airport& row : airport_table().rows()) {
    const auto found = find_airport(row.icao);
    ASSERT_TRUE(found.has_value()) << row.icao;
    EXPECT_EQ(found->icao, row.icao);
    EXPECT_EQ(found->lat, row.lat);
    EXPECT_EQ(found->lon, row.lon);
  }
}

TEST(FindAirport, ExactCodesOnly) {
  const auto heathrow = find_airport("EGLL");
  ASSERT_TRUE(heathrow.has_value());
  EXPECT_EQ(heathrow->icao, "EGLL");
  EXPECT_NEAR(heathrow->lat, 51.4707, 0.01);
  EXPECT_NEAR(heathrow->lon, -0.4599, 0.01);

  for (std::string_view miss : {"egll", "", "EGL", "EGLLX", " EGLL", "EGLL ", "Egll", "ZZZZ"}) {
    EXPECT_FALSE(find_airport(miss).has_value()) << '"' << miss << '"';
  }
  const std::string with_nul("EGLL\0", 5);
  EXPECT_FALSE(find_airport(with_nul).has_value());
}

TEST(NearestAirport, AtAnAirportGivesThatAirportAtZero) {
  for (std::string_view code : {"EGLL", "KJFK", "YSSY", "ZYYY"}) {
    const auto airport = find_airport(code);
    ASSERT_TRUE(airport.has_value()) << code;
    const auto nearest = nearest_airport(airport->lat, airport->lon);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first.icao, code);
    EXPECT_EQ(nearest->second, 0.0);
  }
}

TEST(NearestAirport, NearbyPositionFindsTheAirportAndItsDistance) {
  const auto jfk = find_airport("KJFK");
  ASSERT_TRUE(jfk.has_value());
  const auto nearest = nearest_airport(jfk->lat + 0.01, jfk->lon);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->first.icao, "KJFK");
  EXPECT_NEAR(nearest->second, 0.6004, 0.0005);
}

TEST(NearestAirport, NonFinitePositionGivesTheFirstRow) {
  const auto rows = airport_table().rows();
  ASSERT_FALSE(rows.empty());
  for (auto [lat, lon] : {std::pair{kNaN, 0.0}, std::pair{0.0, kNaN}, std::pair{kInf, -kInf}}) {
    const auto nearest = nearest_airport(lat, lon);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first.icao, rows.front().icao);
    EXPECT_NEAR(nearest->second, kAntipodalNm, 0.005);
  }
}

TEST(DistanceToAirport, KnownAndUnknownCodes) {
  const auto jfk = find_airport("KJFK");
  ASSERT_TRUE(jfk.has_value());
  EXPECT_DOUBLE_EQ(distance_to_airport("KJFK", 51.4707, -0.4599),
                   great_circle_nm(51.4707, -0.4599, jfk->lat, jfk->lon));
  for (std::string_view code : {"XXXX", "kjfk", ""}) {
    EXPECT_EQ(distance_to_airport(code, 0, 0), 1.7976931348623157e308) << code;
    EXPECT_EQ(distance_to_airport(code, kNaN, kNaN), 1.7976931348623157e308) << code;
  }
}

TEST(AirportTableParse, ReadsRowsInOrder) {
  AirportTable parsed = AirportTable::parse(R"([["07FA",25.3254,-80.2748],["AGGH",-9,160.055]])");
  // The rows' codes point into the table's own storage, which a move must carry along.
  const AirportTable table = std::move(parsed);
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.rows()[0].icao, "07FA");
  EXPECT_EQ(table.rows()[0].lat, 25.3254);
  EXPECT_EQ(table.rows()[0].lon, -80.2748);
  EXPECT_EQ(table.rows()[1].icao, "AGGH");
  EXPECT_EQ(table.rows()[1].lat, -9.0);
  ASSERT_TRUE(table.find("07FA").has_value());
  ASSERT_TRUE(table.find("AGGH").has_value());
  EXPECT_EQ(table.find("AGGH")->lon, 160.055);
  EXPECT_FALSE(table.find("AGG").has_value());
}

TEST(AirportTableParse, AnyFaultGivesAnEmptyTable) {
  const char* faulty[] = {
      "",
      "[",
      R"({"EGLL":[51.47,-0.46]})",
      R"([["EGLL",51.47,-0.46]] x)",
      R"([["EGLL",51.47,-0.46]]])",
      R"([["EGLL",51.47,-0.46],])",
      R"([["EGLL",51.47]])",
      R"([["EGLL",51.47,-0.46,0]])",
      R"([["EGLL","51.47",-0.46]])",
      R"([["EGLL",51.47,null]])",
      R"([[4,51.47,-0.46]])",
      R"([["EGLL",51.47,-0.46],"KJFK"])",
      R"([["KJFK",40.64,-73.78],["EGLL",NaN,-0.46]])",
  };
  for (const char* text : faulty) {
    const AirportTable table = AirportTable::parse(text);
    EXPECT_TRUE(table.empty()) << text;
  }
}

TEST(AirportTableParse, EmptyTableFindsNothing) {
  const AirportTable table = AirportTable::parse("not json");
  ASSERT_TRUE(table.empty());
  EXPECT_FALSE(table.find("EGLL").has_value());
  EXPECT_FALSE(table.nearest(51.47, -0.46).has_value());
  EXPECT_EQ(table.distance_to("EGLL", 51.47, -0.46), kUnknownAirportDistanceNm);
}

TEST(AirportTableNearest, EquallyNearRowsKeepTheEarlierOne) {
  // Mirror images about the query point: the distances are the same double, so only row order
  // decides; swapping the positions must not change the answer.
  const char* tables[] = {
      R"([["AAAA",0.0,1.0],["BBBB",0.0,-1.0]])",
      R"([["AAAA",0.0,-1.0],["BBBB",0.0,1.0]])",
      R"([["AAAA",1.0,0.0],["BBBB",-1.0,0.0],["CCCC",0.0,1.0]])",
      // The earlier row lies south, the later one north: visited in either order, row order decides.
      R"([["AAAA",-1.0,0.0],["BBBB",1.0,0.0]])",
      R"([["AAAA",-1.0,0.0],["BBBB",0.0,1.0],["CCCC",1.0,0.0],["DDDD",0.0,-1.0]])",
  };
  for (const char* text : tables) {
    const AirportTable table = AirportTable::parse(text);
    ASSERT_FALSE(table.empty()) << text;
    const auto nearest = table.nearest(0.0, 0.0);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first.icao, "AAAA") << text;
    EXPECT_NEAR(nearest->second, 60.04, 0.005);
  }
}

TEST(AirportTableNearest, EquallyNearRowsAfterTheFirstKeepTheEarlierOne) {
  // The search starts from the first row; the tie lies between later rows, one south of the
  // position and one north, and whichever it visits first, the earlier row in the list wins.
  struct Case {
    const char* table;
    std::string_view nearest;
  };
  const Case cases[] = {
      {R"([["AAAA",0.0,5.0],["BBBB",-1.0,0.0],["CCCC",1.0,0.0]])", "BBBB"},
      {R"([["AAAA",0.0,5.0],["BBBB",1.0,0.0],["CCCC",-1.0,0.0]])", "BBBB"},
      {R"([["AAAA",0.0,5.0],["BBBB",0.0,-1.0],["CCCC",-1.0,0.0],["DDDD",1.0,0.0]])", "BBBB"},
      {R"([["AAAA",0.0,5.0],["BBBB",2.0,0.0],["CCCC",-1.0,0.0],["DDDD",1.0,0.0]])", "CCCC"},
  };
  for (const Case& c : cases) {
    const AirportTable table = AirportTable::parse(c.table);
    ASSERT_FALSE(table.empty()) << c.table;
    const auto nearest = table.nearest(0.0, 0.0);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first.icao, c.nearest) << c.table;
    EXPECT_NEAR(nearest->second, 60.04, 0.005) << c.table;
  }
}

TEST(AirportTableNearest, StrictlyNearerLaterRowWins) {
  const AirportTable table =
      AirportTable::parse(R"([["AAAA",0.0,2.0],["BBBB",0.0,0.5],["CCCC",0.0,-0.5],["DDDD",0.0,3.0]])");
  const auto nearest = table.nearest(0.0, 0.0);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->first.icao, "BBBB");
  EXPECT_NEAR(nearest->second, 30.02, 0.005);
}

// What nearest must answer: every row in order, a strictly nearer one replacing the best.
std::pair<std::string_view, double> nearest_by_full_scan(const AirportTable& table, double lat, double lon) {
  const auto rows = table.rows();
  std::size_t best = 0;
  double best_nm = great_circle_nm(lat, lon, rows[0].lat, rows[0].lon);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double nm = great_circle_nm(lat, lon, rows[i].lat, rows[i].lon);
    if (nm < best_nm) {
      best = i;
      best_nm = nm;
    }
  }
  return {rows[best].icao, best_nm};
}

TEST(AirportTableNearest, SameAnswerAsAScanOfEveryRow) {
  const AirportTable& table = airport_table();
  ASSERT_FALSE(table.empty());
  std::vector<std::pair<double, double>> positions;
  // The globe in steps that fall between the airports, poles and the date line included.
  for (double lat = -90.0; lat <= 90.0; lat += 7.5) {
    for (double lon = -180.0; lon <= 180.0; lon += 14.4) positions.emplace_back(lat, lon);
  }
  // Next to airports, where the answer is close and neighbours compete; and between two.
  for (std::string_view code : {"EGLL", "EHAM", "KJFK", "KLGA", "YSSY", "SCCI", "NZSP", "BGTL", "PHNL"}) {
    const auto airport = find_airport(code);
    ASSERT_TRUE(airport.has_value()) << code;
    positions.emplace_back(airport->lat + 0.003, airport->lon - 0.004);
    positions.emplace_back(airport->lat - 0.25, airport->lon + 0.4);
  }
  // Off the globe's latitudes, and longitudes beyond a turn.
  for (auto p : {std::pair{95.0, 10.0}, std::pair{-135.0, 0.0}, std::pair{1e300, 1.0}, std::pair{52.3, 364.76},
                 std::pair{52.3, -715.2}}) {
    positions.push_back(p);
  }
  for (auto [lat, lon] : positions) {
    const auto nearest = table.nearest(lat, lon);
    ASSERT_TRUE(nearest.has_value());
    const auto expected = nearest_by_full_scan(table, lat, lon);
    EXPECT_EQ(nearest->first.icao, expected.first) << lat << ", " << lon;
    EXPECT_EQ(nearest->second, expected.second) << lat << ", " << lon;
  }
}

TEST(AirportTableNearest, RowOffTheGlobeIsStillFound) {
  // 100 degrees north on the far meridian is the point 80 degrees north on this one: no distance
  // at all, although its latitude differs by 20 degrees.
  const AirportTable table = AirportTable::parse(R"([["AAAA",81.0,0.0],["BBBB",100.0,180.0]])");
  ASSERT_FALSE(table.empty());
  const auto nearest = table.nearest(80.0, 0.0);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->first.icao, "BBBB");
  EXPECT_NEAR(nearest->second, 0.0, 1e-6);
}

}  // namespace
}  // namespace tre::airports

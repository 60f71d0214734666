#pragma once
// Shared pieces of the flight-service tests: a store in a throw-away folder, a service over it on
// a hand-driven clock, a started flight and samples.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/store.hpp"

namespace tre::flight::testing {

// 2025-05-01T10:00:00Z
inline constexpr std::int64_t kEpochMs = 1746093600000;

// A sample parked at EGLL, engines off, brake set.
inline sim::SimState parked_at_egll(std::int64_t at_ms = kEpochMs) {
  sim::SimState s;
  s.t = static_cast<double>(at_ms - kEpochMs) / 1000.0;
  s.at_ms = at_ms;
  s.lat = 51.4706;
  s.lon = -0.4619;
  s.alt_ft = s.press_alt_ft = s.ind_alt_ft = 83;
  s.heading_true = 75;
  s.on_ground = true;
  s.parking_brake = true;
  s.fuel_kg = 7000;
  s.weight_kg = 59000;
  s.engine_count = 2;
  s.doors_open = false;
  return s;
}

inline api::AircraftRef test_aircraft() {
  return api::AircraftRef{42, "CS-TVA", "A320", "A320-200", std::string("EGLL"), std::nullopt};
}

inline StartRequest test_request() {
  StartRequest r;
  r.bid_id = 7;
  r.aircraft = test_aircraft();
  r.network = "VATSIM";
  r.gate = "B12";
  r.dep_icao = "EGLL";
  r.alt_icao = "EBBR";
  r.sched_out = "2025-05-01T10:00:00Z";
  r.planned_fuel_kg = 5000;
  r.cruise_level = 240;
  return r;
}

inline FlightStarted test_started(std::string pirep = "P-1") {
  return FlightStarted{std::move(pirep), "TVR123", "TV123", "EGLL", "EHAM"};
}

inline ActiveFlight test_flight(std::string pirep = "P-1", std::int64_t at_ms = kEpochMs) {
  return new_active_flight(test_request(), test_started(std::move(pirep)), sim::SimKind::Msfs,
                           "A320 Airbus A320neo", parked_at_egll(at_ms), at_ms);
}

// A store in a folder of its own, removed at the end.
class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/trelon-flight-service-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    store_ = open();
  }
  ~TempStore() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  std::shared_ptr<Store> store() const { return store_; }
  std::filesystem::path path() const { return dir_ / "acars.db"; }

  // A new connection to the same file, as a restarted program would open it.
  std::shared_ptr<Store> reopen() {
    store_ = open();
    return store_;
  }

  // The outbox rows of a flight as (kind, json), in queue order, read on a connection of its own.
  std::vector<std::pair<std::string, std::string>> outbox(const std::string& pirep) {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = sql::Database::open(path().string());
    EXPECT_TRUE(db.ok());
    if (!db) return out;
    auto st = db->prepare("SELECT kind, json FROM outbox WHERE pirep = ?1 ORDER BY seq");
    EXPECT_TRUE(st.ok());
    if (!st || !st->bind_text(1, pirep)) return out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      out.emplace_back(st->column_text(0), st->column_text(1));
    }
    return out;
  }

  // The stored active-flight document, if any.
  std::optional<std::string> document() { return store_->load_active_flight_text().value_or(std::nullopt); }

  // Runs one statement on a plain connection of its own.
  void exec(const std::string& sql) {
    auto db = sql::Database::open(path().string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql).ok()) << sql;
  }

 private:
  std::shared_ptr<Store> open() {
    auto s = open_store(path());
    if (!s || !(*s)->apply_store_schema()) std::abort();
    return *s;
  }

  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
};

inline std::unique_ptr<FlightService> make_service(std::shared_ptr<Store> store, const Clock& clock,
                                                   std::optional<ActiveFlight> restored = std::nullopt) {
  FlightServiceOptions o;
  o.store = std::move(store);
  o.restored = std::move(restored);
  o.clock = &clock;
  return std::make_unique<FlightService>(std::move(o));
}

}  // namespace tre::flight::testing

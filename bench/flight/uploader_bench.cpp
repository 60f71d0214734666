// Outbox drain: a backlog of queued rows (as after a long outage) delivered to the fake airline on
// loopback by back-to-back upload passes, the way the uploader drains it (a full page starts the
// next pass at once). Prints the total time and rows per second of each run and their median.
//
//   uploader_bench [rows] [runs]      (defaults 10000 and 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "api/credential_store.hpp"
#include "api/fixture.hpp"
#include "core/runtime.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/service/uploader.hpp"
#include "flight/tracker/events_json.hpp"

using namespace tre;
using namespace tre::flight;

namespace {

ActiveFlight bench_flight() {
  StartRequest r;
  r.aircraft = api::AircraftRef{42, "CS-TVA", "A320", "A320-200", std::nullopt, std::nullopt};
  r.dep_icao = "EGLL";
  sim::SimState s;
  s.at_ms = 1746093600000;
  s.on_ground = true;
  return new_active_flight(r, {"BENCH-1", "TVR123", "TV123", "EGLL", "EHAM"}, sim::SimKind::Msfs, "A20N", s, s.at_ms);
}

double run_once(api::testing::Client& airline, int rows) {
  char tmpl[] = "/tmp/trelon-uploader-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::filesystem::path dir = tmpl;
  double seconds = 0;
  {
    auto store = open_store(dir / "acars.db");
    if (!store || !(*store)->apply_store_schema()) std::abort();
    FlightServiceOptions o;
    o.api = airline.api;
    o.store = *store;
    o.restored = bench_flight();
    FlightService service(std::move(o));
    // One row in ten an event, the rest positions, written a step's worth at a time.
    Position p;
    p.at = "2025-05-01T10:00:00.000Z";
    p.lat = 51.47;
    p.lon = -0.46;
    const std::string position = serialize_position(p);
    const std::string event = json::write_compact(event_to_json(
        FlightEvent{"2025-05-01T10:00:00.000Z", EventCode::Out, FlightPhase::Pushback, "Off block", std::nullopt}));
    std::vector<Store::NewRow> batch;
    for (int i = 0; i < rows; ++i) {
      batch.push_back({i % 10 == 9 ? OutboxKind::Event : OutboxKind::Position, i % 10 == 9 ? event : position});
      if (batch.size() == 50 || i + 1 == rows) {
        if (!(*store)->insert_outbox_rows("BENCH-1", batch)) std::abort();
        batch.clear();
      }
    }
    rt::Runtime runtime(2, 2);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto pass = rt::block_on(runtime, upload_reports(service, runtime));
      if (!pass) {
        std::fprintf(stderr, "pass failed: %s\n", api::api_error_text(pass.error()).c_str());
        std::abort();
      }
      if (!*pass) break;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if ((*store)->count_outbox("BENCH-1").value_or(-1) != 0) std::abort();
  }
  std::filesystem::remove_all(dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  api::testing::Client airline;
  airline.sign_in_earlier();
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const double s = run_once(airline, rows);
    times.push_back(s);
    std::printf("run %d: %d rows in %.3f s, %.0f rows/s\n", r + 1, rows, s, rows / s);
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("median: %d rows in %.3f s, %.0f rows/s, %zu report requests per run\n", rows, median, rows / median,
              airline.server.count("POST", "/api/acars/v1/flights/BENCH-1/reports") / times.size());
  return 0;
}

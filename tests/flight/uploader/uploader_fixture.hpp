#pragma once
// A flight service over a throw-away store, signed in to the fake airline, with a task runtime for
// the uploader's and filing's tasks.

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "../service/service_fixture.hpp"
#include "api/fixture.hpp"
#include "core/runtime.hpp"
#include "flight/service/filing.hpp"
#include "flight/service/uploader.hpp"
#include "flight/tracker/events_json.hpp"

namespace tre::flight::testing {

inline const std::string kRoot = "/api/acars/v1";

// A flight that went gate to gate and is parked at EHAM.
inline ActiveFlight on_block(const std::string& pirep = "P-1") {
  ActiveFlight f = test_flight(pirep);
  auto mark = [](std::uint64_t at_ms, double fuel, double lat, double lon) {
    return Mark{at_ms, fuel, 60000 - (7000 - fuel), lat, lon};
  };
  const auto t0 = static_cast<std::uint64_t>(kEpochMs);
  f.tracker.oooi.out = mark(t0, 7000, 51.47, -0.46);
  f.tracker.oooi.off = mark(t0 + 600000, 6800, 51.47, -0.46);
  f.tracker.oooi.on = mark(t0 + 3600000, 4200, 52.31, 4.76);
  f.tracker.oooi.in = mark(t0 + 3900000, 4100, 52.3086, 4.7639);
  f.tracker.landing = Landing{-142.4, 1.234, 3.26, t0 + 3600000, 0, std::nullopt};
  f.tracker.distance_nm = 201.6;
  f.tracker.cruise_alt_ft = 23980;
  return f;
}

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() : clock_(kEpochMs) {
    airline_.sign_in_earlier();
    service_ = make(test_flight("P-1"));
  }

  // A service on the test's store and clock; the fake airline's API unless `api` is given.
  std::shared_ptr<FlightService> make(std::optional<ActiveFlight> restored,
                                      std::optional<api::ApiClient> api = std::nullopt) {
    FlightServiceOptions o;
    o.api = api ? std::move(*api) : airline_.api;
    o.store = temp_.store();
    o.restored = std::move(restored);
    o.clock = &clock_;
    return std::make_shared<FlightService>(std::move(o));
  }

  std::string reports_path(const std::string& pirep = "P-1") const { return kRoot + "/flights/" + pirep + "/reports"; }

  // `n` positions numbered by their altitude, queued for `pirep`.
  void queue_positions(int n, const std::string& pirep = "P-1", int first = 0) {
    for (int i = first; i < first + n; ++i) {
      Position p;
      p.at = "2025-05-01T10:00:00.000Z";
      p.altitude_ft = i;
      ASSERT_TRUE(temp_.store()->insert_outbox(pirep, OutboxKind::Position, serialize_position(p)));
    }
  }
  // An event whose message is `message`, queued for `pirep`.
  void queue_event(const std::string& message, const std::string& pirep = "P-1") {
    FlightEvent e{"2025-05-01T10:00:00.000Z", EventCode::Out, FlightPhase::Pushback, message, std::nullopt};
    ASSERT_TRUE(temp_.store()->insert_outbox(pirep, OutboxKind::Event, json::write_compact(event_to_json(e))));
  }

  api::ApiResult<bool> pass() { return rt::block_on(runtime_, upload_reports(*service_, runtime_)); }

  ActiveFlight flight() const {
    return service_->with_flight([](const std::optional<ActiveFlight>& f) { return f.value(); });
  }
  std::size_t queued() { return temp_.outbox("P-1").size(); }

  // Runs the uploader's loop on the runtime, as start-up does, until end_uploader.
  void start_uploader(UploaderOptions options) {
    // A stop signal and an end of its own for each run of the loop: a test may run it again.
    uploader_stop_ = rt::StopSignal();
    uploader_done_ = std::make_shared<std::promise<void>>();
    options.stop = uploader_stop_;
    rt::spawn(runtime_, [](std::shared_ptr<FlightService> service, rt::Runtime* runtime, UploaderOptions o,
                           std::shared_ptr<std::promise<void>> done) -> rt::Task<void> {
      co_await run_report_uploader(std::move(service), *runtime, std::move(o));
      done->set_value();
    }(service_, &runtime_, std::move(options), uploader_done_));
  }
  // Stops the loop and waits for its end: a loop left parked for ever would keep its frame, and
  // with it the service and its store.
  void end_uploader() {
    uploader_stop_.request_stop();
    uploader_done_->get_future().wait();
  }

  FakeClock clock_;
  TempStore temp_;
  api::testing::Client airline_;
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<FlightService> service_;
  rt::StopSignal uploader_stop_;
  std::shared_ptr<std::promise<void>> uploader_done_ = std::make_shared<std::promise<void>>();
};

}  // namespace tre::flight::testing

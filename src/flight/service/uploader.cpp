#include "flight/service/uploader.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>

#include "core/time.hpp"
#include "flight/service/filing.hpp"
#include "flight/tracker/events_json.hpp"

namespace tre::flight {

namespace {

// A pass's copy of what it needs of the flight, taken under the active-flight mutex.
struct PassInput {
  std::string pirep_id;
  FlightPhase phase = FlightPhase::Preflight;
  std::vector<std::string> acks;
};

// One page of rows: the seqs of every row read (sent or not) and the records that read.
// `as_json` gives a row's record as it goes into the body, or none for a row that does not read.
// Rows in `taken` went to the airline already and wait only for their delete: they are left out.
template <class AsJson>
void take_page(Store& store, std::string_view pirep, OutboxKind kind, AsJson as_json, json::Json& out,
               std::vector<std::int64_t>& seqs, bool& full, const std::vector<std::int64_t>& taken) {
  auto page = store.read_outbox_page(pirep, kind);
  if (!page) return;  // counts as empty: the rows go out with a later pass
  bool skipped = false;
  for (const auto& row : *page) {
    if (std::find(taken.begin(), taken.end(), row.seq) != taken.end()) {
      skipped = true;
      continue;
    }
    seqs.push_back(row.seq);
    auto doc = json::parse_strict(row.json);
    if (!doc) continue;
    if (auto record = as_json(*doc)) out.push_back(std::move(*record));
  }
  // A page held up by rows whose delete waits makes no hurry: the next pass would read it again.
  full = full || (!skipped && page->size() == static_cast<std::size_t>(OUTBOX_PAGE_SIZE));
}

// Deletes the rows the airline is done with; a delete the store refuses is remembered, so that
// the rows are not sent a second time, and tried again by the next pass.
void drop_rows(FlightService& service, const std::string& pirep, const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return;
  if (!service.store().delete_outbox_rows(seqs)) service.note_undeleted(pirep, seqs);
}

}  // namespace

Result<ReportAck> read_report_ack(const json::Json& value) {
  if (!value.is_object()) return fail("the answer is not an object");
  ReportAck ack;
  auto state = value.find("state");
  auto uplinks = value.find("uplinks");
  auto ok = value.find("ok");
  if (state == value.end() || uplinks == value.end() || ok == value.end()) return fail("missing field");
  if (!state->is_string()) return fail("state is not text");
  const auto& s = state->get_ref<const std::string&>();
  if (s == "IN_PROGRESS") {
    ack.state = ReportState::InProgress;
  } else if (s == "CANCELLED") {
    ack.state = ReportState::Cancelled;
  } else {
    return fail("unknown state");
  }
  if (!uplinks->is_array()) return fail("uplinks is not a list");
  for (const auto& u : *uplinks) {
    auto uplink = read_uplink(u);
    if (!uplink) return uplink.error();
    ack.uplinks.push_back(std::move(*uplink));
  }
  if (!ok->is_boolean()) return fail("ok is not a boolean");
  ack.ok = ok->get<bool>();
  return ack;
}

json::Json report_page_body(FlightPhase phase, json::Json positions, json::Json events,
                            const std::vector<std::string>& acks) {
  json::Json body = json::Json::object();
  body["phase"] = std::string(phase_name(phase));
  body["positions"] = std::move(positions);
  body["events"] = std::move(events);
  body["ackUplinks"] = acks;
  return body;
}

std::chrono::milliseconds uploader_wait(std::uint32_t failures, double u) {
  using std::chrono::milliseconds;
  if (failures == 0) return milliseconds(15000);
  const double base = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(failures, 6))), 120.0);
  const double seconds = std::max(base * (0.5 + 0.5 * u), 1.0);
  return milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

void wake(FlightService& service) { service.wake_signal().notify(); }

rt::Task<api::ApiResult<bool>> upload_reports(FlightService& service, rt::Runtime& runtime) {
  auto guard = co_await service.upload_lock().lock();
  co_return co_await upload_reports_locked(service, runtime);
}

rt::Task<api::ApiResult<bool>> upload_reports_locked(FlightService& service, rt::Runtime& runtime) {
  // What failed writes left in memory goes into the store before the page is read, so it goes out
  // in its order; while it cannot, the pass still sends what is stored but is no success.
  const bool held = !service.write_held();
  auto input = service.with_flight([](const std::optional<ActiveFlight>& f) -> std::optional<PassInput> {
    if (!f) return std::nullopt;
    PassInput in{f->ctx.pirep_id, f->tracker.phase, {}};
    const auto n = std::min(f->pending_acks.size(), kMaxAcksPerPass);
    in.acks.assign(f->pending_acks.begin(), f->pending_acks.begin() + static_cast<std::ptrdiff_t>(n));
    return in;
  });
  if (!input) co_return false;

  Store& store = service.store();
  std::vector<std::int64_t> taken = service.undeleted(input->pirep_id);
  if (!taken.empty() && store.delete_outbox_rows(taken)) {
    service.forget_undeleted(taken);
    taken.clear();
  }
  json::Json positions = json::Json::array();
  json::Json events = json::Json::array();
  std::vector<std::int64_t> seqs;
  bool full = false;
  take_page(store, input->pirep_id, OutboxKind::Position, [](const json::Json& doc) -> std::optional<json::Json> {
    auto p = read_position(doc);
    if (!p) return std::nullopt;
    return position_to_json(*p);
  }, positions, seqs, full, taken);
  take_page(store, input->pirep_id, OutboxKind::Event, [](const json::Json& doc) -> std::optional<json::Json> {
    auto e = read_flight_event(doc);
    if (!e) return std::nullopt;
    return event_to_json(*e);
  }, events, seqs, full, taken);

  const json::Json body = report_page_body(input->phase, std::move(positions), std::move(events), input->acks);

  const std::string path = flight_path(input->pirep_id, "reports");
  const api::ApiClient& client = service.api();
  auto answer = co_await rt::run_blocking(runtime, [&client, &path, &body] {
    return api::api_request<ReportAck>(client, api::Method::Post, path, {}, body, read_report_ack);
  });

  if (!answer) {
    const auto status = answer.error().kind == api::ApiCallError::Kind::Message ? answer.error().status : 0;
    if (status == 400 || status == 422) {
      drop_rows(service, input->pirep_id, seqs);  // refused for good; the next pass sends what follows
    } else if (status == 404 || status == 409) {
      service.clear_active_flight(input->pirep_id);
    }
    co_return unexpected(std::move(answer).error());
  }

  drop_rows(service, input->pirep_id, seqs);
  service.with_flight([&](std::optional<ActiveFlight>& f) {
    if (!f || f->ctx.pirep_id != input->pirep_id) return;
    auto& acks = f->pending_acks;
    acks.erase(std::remove_if(acks.begin(), acks.end(),
                              [&](const std::string& id) {
                                return std::find(input->acks.begin(), input->acks.end(), id) != input->acks.end();
                              }),
               acks.end());
    const std::string received_at = format_rfc3339_ms(unix_millis());
    for (auto& uplink : answer->uplinks) {
      const bool known = std::any_of(f->inbox.begin(), f->inbox.end(),
                                     [&](const InboxItem& item) { return item.uplink.id == uplink.id; });
      if (known) continue;
      acks.push_back(uplink.id);
      f->inbox.push_back(InboxItem{std::move(uplink), received_at});
    }
    if (!held) {
      f->last_report_ok_ms = unix_millis();
      f->last_error.reset();
    }
    service.save_flight_locked(*f);
  });
  if (answer->state == ReportState::Cancelled) {
    service.clear_active_flight(input->pirep_id);
    co_return full;
  }
  service.publish_flight_view();
  if (held) co_return unexpected(api::ApiCallError::with_message(std::string(kUpdatesHeld), 503));
  co_return full;
}

rt::Task<void> run_report_uploader(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                                   UploaderOptions options) {
  if (!options.random) {
    options.random = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::generate_canonical<double, 52>(*gen) ;
    };
  }
  std::uint32_t failures = 0;
  rt::Timers& timers = *options.timers;
  while (!options.stop.stop_requested()) {
    const auto wait = uploader_wait(failures, failures == 0 ? 0.0 : options.random());
    // While backing off the wake-up signal is not listened to; a raise stays pending.
    const rt::WakeSignal* wake_signal = failures == 0 ? &service->wake_signal() : nullptr;
    const auto end = co_await timers.wait_until(timers.now() + wait, &options.stop, wake_signal);
    if (end == rt::WaitEnd::Stopped) break;

    // What to do is decided under the upload lock, so a filing by the pilot that runs meanwhile
    // is over by then: its report was taken, refused or left queued, and never makes this
    // attempt file nothing.
    std::optional<api::ApiCallError> error;
    std::optional<FiledFlight> filed;
    bool active = false;
    bool filing = false;
    bool full = false;
    {
      auto guard = co_await service->upload_lock().lock();
      const auto has = service->with_flight([](const std::optional<ActiveFlight>& f) {
        return std::make_pair(f.has_value(), f && f->filing.has_value());
      });
      active = has.first;
      filing = has.second;
      if (filing) {
        auto attempt = co_await file_report_locked(*service, runtime);
        if (attempt) {
          filed = std::move(*attempt);
        } else {
          error = std::move(attempt).error();
        }
      } else if (has.first) {
        auto passed = co_await upload_reports_locked(*service, runtime);
        if (!passed) {
          error = std::move(passed).error();
        } else {
          full = *passed;
        }
      }
    }
    if (!active) {
      failures = 0;
      continue;
    }
    if (filing) service->publish_flight_view();  // the attempt changed the flight, whatever came of it
    if (filed) {
      service->announce_filed(filed_flight_to_json(*filed));
    } else if (full) {
      wake(*service);
    }
    if (!error) {
      failures = 0;
      continue;
    }
    if (failures != UINT32_MAX) ++failures;
    // A filing attempt that failed for good has dropped the report and put its refusal where it
    // belongs (a flush that failed, the reporting error too); only a report still queued pauses
    // reporting.
    if (filing && !service->with_flight([](const std::optional<ActiveFlight>& f) { return f && f->filing; })) {
      continue;
    }
    const std::string text = api::api_error_text(*error);
    const bool publish = service->with_flight([&](std::optional<ActiveFlight>& f) {
      if (!f) return true;
      if (f->last_error == text) return false;
      f->last_error = text;
      return true;
    });
    if (publish) service->publish_flight_view();
  }
}

void spawn_report_uploader(std::shared_ptr<FlightService> service, rt::Runtime& runtime,
                           UploaderOptions options) {
  rt::spawn(runtime, run_report_uploader(std::move(service), runtime, std::move(options)), "report uploader");
}

}  // namespace tre::flight

#include "flight/service/filing.hpp"

#include <utility>

#include "core/numeric.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "airports/airports.hpp"
#include "flight/service/uploader.hpp"
#include "flight/tracker/events_json.hpp"

namespace tre::flight {

namespace {

constexpr int kFlushPasses = 10;
constexpr std::size_t kMaxNotes = 2000;
constexpr double kArrivalRadiusNm = 10.0;

std::int64_t kg(double v) { return std::max<std::int64_t>(0, round_half_away_from_zero_to<std::int64_t>(v)); }

std::string mark_time(const Mark& m) { return format_rfc3339_ms(static_cast<std::int64_t>(m.at_ms)); }

}  // namespace

Result<FlightCompleted> read_flight_completed(const json::Json& value) {
  const json::Json *pirep = nullptr, *state = nullptr, *score = nullptr, *url = nullptr;
  if (value.is_array()) {
    if (value.size() != 4) return fail("expected four values");
    pirep = &value[0];
    state = &value[1];
    score = &value[2];
    url = &value[3];
  } else if (value.is_object()) {
    auto get = [&](const char* key) -> const json::Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    pirep = get("pirepId");
    state = get("state");
    score = get("score");
    url = get("url");
    if (!pirep || !state || !score || !url) return fail("missing field");
  } else {
    return fail("not an object");
  }
  if (!pirep->is_string() || !state->is_string() || !url->is_string()) return fail("wrong type");
  if (!score->is_number_integer()) return fail("score is not an integer");
  FlightCompleted out;
  const auto& s = state->get_ref<const std::string&>();
  if (s == "PENDING") {
    out.state = FilingState::Pending;
  } else if (s == "ACCEPTED") {
    out.state = FilingState::Accepted;
  } else {
    return fail("unknown state");
  }
  if (score->is_number_unsigned() && score->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("score out of range");
  }
  out.pirep_id = pirep->get<std::string>();
  out.score = score->get<std::int64_t>();
  out.url = url->get<std::string>();
  return out;
}

json::Json flight_completed_to_json(const FlightCompleted& c) {
  json::Json j = json::Json::object();
  j["pirepId"] = c.pirep_id;
  j["state"] = c.state == FilingState::Accepted ? "ACCEPTED" : "PENDING";
  j["score"] = c.score;
  j["url"] = c.url;
  return j;
}

json::Json filed_flight_to_json(const FiledFlight& filed) {
  json::Json j = json::Json::object();
  j["result"] = flight_completed_to_json(filed.result);
  j["callsign"] = filed.callsign;
  return j;
}

Result<std::optional<std::string>> normalise_delay_code(const std::optional<std::string>& code) {
  if (!code) return std::optional<std::string>();
  std::string c(utf8::trim(*code));
  if (c.empty()) return std::optional<std::string>();
  for (auto& ch : c) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  const bool ok = (c.size() == 2 || c.size() == 3) && digit(c[0]) && digit(c[1]) &&
                  (c.size() == 2 || (c[2] >= 'A' && c[2] <= 'Z'));
  if (!ok) return fail(std::string(kBadDelayCode));
  return std::optional<std::string>(std::move(c));
}

std::optional<std::string> normalise_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string n(utf8::truncate_chars(utf8::trim(*notes), kMaxNotes));
  if (n.empty()) return std::nullopt;
  return n;
}

CompleteFlight build_complete_flight(const ActiveFlight& flight, std::vector<FlightEvent> events,
                                     std::optional<std::string> delay_code, std::optional<std::string> notes) {
  const Tracker& t = flight.tracker;
  const Oooi& o = t.oooi;
  CompleteFlight r;
  r.out_at = mark_time(*o.out);
  r.off_at = mark_time(*o.off);
  r.on_at = mark_time(*o.on);
  r.in_at = mark_time(*o.in);
  r.fuel_out_kg = kg(o.out->fuel_kg);
  r.fuel_off_kg = kg(o.off->fuel_kg);
  r.fuel_on_kg = kg(o.on->fuel_kg);
  r.fuel_in_kg = kg(o.in->fuel_kg);
  if (t.zfw_kg) {
    const auto zfw = round_half_away_from_zero_to<std::int64_t>(*t.zfw_kg);
    if (zfw >= 1) r.zfw_kg = zfw;
  }
  if (const auto tow = round_half_away_from_zero_to<std::int64_t>(o.off->weight_kg); tow > 0) r.tow_kg = tow;
  if (const auto ldw = round_half_away_from_zero_to<std::int64_t>(o.on->weight_kg); ldw > 0) r.ldw_kg = ldw;
  r.distance_nm = kg(t.distance_nm);
  if (t.cruise_alt_ft) {
    const auto level = round_half_away_from_zero_to<std::int64_t>(*t.cruise_alt_ft / 100.0);
    if (level >= 0) r.cruise_level = level;
  }
  if (t.actual_arr_icao) {
    r.actual_arr_icao = *t.actual_arr_icao;
  } else if (auto near = airports::nearest_airport(o.in->lat, o.in->lon); near && near->second < kArrivalRadiusNm) {
    r.actual_arr_icao = std::string(near->first.icao);
  } else {
    r.actual_arr_icao = flight.ctx.arr_icao;
  }
  r.dep_gate = flight.ctx.dep_gate;
  if (t.landing) {
    r.landing_rate_fpm = round_half_away_from_zero_to<std::int64_t>(t.landing->rate_fpm);
    r.landing_g = round_places_half_away_from_zero(t.landing->g, 2);
    r.touchdown_pitch = round_places_half_away_from_zero(t.landing->pitch_deg, 1);
  }
  r.delay_code = std::move(delay_code);
  r.notes = std::move(notes);
  r.events = std::move(events);
  return r;
}

namespace {

struct FilingInput {
  CompleteFlight report;
  std::string pirep_id;
  std::string callsign;
};

rt::Task<api::ApiResult<FiledFlight>> file_report_locked(FlightService& service, rt::Runtime& runtime) {
  using api::ApiCallError;
  std::optional<ApiCallError> refused;
  auto input = service.with_flight([&](const std::optional<ActiveFlight>& f) -> std::optional<FilingInput> {
    if (!f) {
      refused = ApiCallError::with_message(std::string(kNoFlightToFile), 404);
    } else if (!f->filing) {
      refused = ApiCallError::with_message(std::string(kNothingToFile), 400);
    } else {
      return FilingInput{*f->filing, f->ctx.pirep_id, f->ctx.callsign};
    }
    return std::nullopt;
  });
  if (!input) co_return unexpected(std::move(*refused));

  const std::string path = flight_path(input->pirep_id, "complete");
  const json::Json body = complete_flight_to_json(input->report);
  const api::ApiClient& client = service.api();
  auto answer = co_await rt::run_blocking(runtime, [&client, &path, &body] {
    return api::api_request<FlightCompleted>(client, api::Method::Post, path, {}, body, read_flight_completed);
  });
  if (answer) {
    service.clear_active_flight(input->pirep_id);
    co_return FiledFlight{std::move(*answer), std::move(input->callsign)};
  }
  if (!api::is_retryable_api_error(answer.error())) {
    const std::string text = api::api_error_text(answer.error());
    service.with_flight([&](std::optional<ActiveFlight>& f) {
      if (!f) return;
      f->filing.reset();
      f->last_error = text;
      save_active_flight(service.store(), *f);
    });
  }
  co_return unexpected(std::move(answer).error());
}

}  // namespace

rt::Task<api::ApiResult<FiledFlight>> file_report(FlightService& service, rt::Runtime& runtime) {
  api::ApiResult<FiledFlight> result = unexpected(api::ApiCallError::network());
  {
    auto guard = co_await service.upload_lock().lock();
    result = co_await file_report_locked(service, runtime);
  }
  service.publish_flight_view();
  co_return result;
}

rt::Task<Result<FiledFlight>> file_flight(FlightService& service, rt::Runtime& runtime,
                                          std::optional<std::string> notes,
                                          std::optional<std::string> delay_code) {
  // The upload lock is held from the flush to the end of the filing, so no upload pass slips in
  // between: a page sent after the report would reach a flight the airline already closed.
  std::optional<api::ApiResult<FiledFlight>> filed;
  std::optional<Error> refused;
  {
    auto guard = co_await service.upload_lock().lock();
    for (int i = 0; i < kFlushPasses; ++i) {
      auto pass = co_await upload_reports_locked(service, runtime);
      if (!pass || !*pass) break;  // a failed flush never fails the filing
    }
    auto built = service.with_flight([&](std::optional<ActiveFlight>& f) -> Status {
      if (!f) return fail(std::string(kNoFlightToFile));
      std::vector<FlightEvent> events;
      if (auto page = service.store().read_outbox_page(f->ctx.pirep_id, OutboxKind::Event)) {
        for (const auto& row : *page) {
          auto doc = json::parse_strict(row.json);
          if (!doc) continue;
          if (auto e = read_flight_event(*doc)) events.push_back(std::move(*e));
        }
      }
      const Oooi& o = f->tracker.oooi;
      if (!o.out || !o.off || !o.on || !o.in) return fail(std::string(kNotOnBlock));
      auto code = normalise_delay_code(delay_code);
      if (!code) return code.error();
      f->filing = build_complete_flight(*f, std::move(events), std::move(*code), normalise_notes(notes));
      save_active_flight(service.store(), *f);
      return {};
    });
    if (!built) {
      refused = std::move(built).error();
    } else {
      service.publish_flight_view();
      filed = co_await file_report_locked(service, runtime);
    }
  }
  if (refused) co_return std::move(*refused);
  service.publish_flight_view();
  if (*filed) co_return std::move(**filed);
  if (api::is_retryable_api_error(filed->error())) co_return fail(std::string(kReportQueued));
  co_return fail(api::api_error_text(filed->error()));
}

rt::Task<Status> cancel_flight(FlightService& service, rt::Runtime& runtime) {
  auto pirep = service.with_flight([](const std::optional<ActiveFlight>& f) -> std::optional<std::string> {
    if (!f) return std::nullopt;
    return f->ctx.pirep_id;
  });
  if (!pirep) co_return Status{};
  const std::string path = flight_path(*pirep, "cancel");
  const api::ApiClient& client = service.api();
  auto answer = co_await rt::run_blocking(runtime, [&client, &path] {
    return api::api_send(client, api::Method::Post, path, {}, json::Json::object());
  });
  if (!answer) {
    const auto& e = answer.error();
    const bool gone = e.kind == api::ApiCallError::Kind::Message && (e.status == 404 || e.status == 409);
    if (!gone) co_return fail(api::api_error_text(e));
  }
  // The answer's body is dropped: an empty 2xx answer is as good as any JSON.
  service.clear_active_flight(*pirep);
  co_return Status{};
}

}  // namespace tre::flight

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
  j["result"] = filed.result ? flight_completed_to_json(*filed.result) : json::Json(nullptr);
  j["callsign"] = filed.callsign;
  if (filed.closed) j["closed"] = *filed.closed;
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
  if (t.landing && t.landing->observed) {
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
  bool sent_before = false;  // an earlier attempt sent this report and no answer settled it
};

// Most upload passes one flush makes: 20,000 rows of each kind, far more than the longest flight
// queues, yet a store that cannot delete what was sent never keeps the flush going for good.
constexpr int kFlushPassLimit = 100;

bool answered(const api::ApiCallError& e, std::uint16_t status) {
  return e.kind == api::ApiCallError::Kind::Message && e.status == status;
}

// Whether a failure ends the filing. A report that met a signed-out pilot waits for the sign-in as
// one that met no connection waits for the airline: it never went out, and dropping it would lose
// the pilot's notes and delay code.
bool final_failure(const api::ApiCallError& e) {
  if (api::is_retryable_api_error(e)) return false;
  return e.kind != api::ApiCallError::Kind::Auth || e.auth.kind != api::AuthError::Kind::SignedOut;
}

// Sends every row the outbox holds for the flight, page after page. Rows refused for good (400,
// 422) leave the queue and the flush goes on; any other failure ends it.
rt::Task<api::ApiResult<bool>> flush_outbox_locked(FlightService& service, rt::Runtime& runtime,
                                                   std::string pirep_id) {
  std::int64_t before = -1;
  for (int pass = 0;; ++pass) {
    // Rows held in memory while the store refused them are the flight's too: the report waits for
    // them (the pass below would send what is stored, but not them).
    if (!service.write_held()) {
      co_return unexpected(api::ApiCallError::with_message(std::string(kUpdatesHeld), 503));
    }
    auto left = service.store().count_outbox(pirep_id);
    // Rows the airline took already, whose delete the store refused, are not waiting to go.
    if (left) *left -= static_cast<std::int64_t>(service.undeleted(pirep_id).size());
    if (left && *left <= 0) co_return true;
    if (pass == kFlushPassLimit || (left && *left == before)) {
      co_return unexpected(api::ApiCallError::with_message(std::string(kReportsWaiting), 503));
    }
    before = left ? *left : -1;
    auto sent = co_await upload_reports_locked(service, runtime);
    if (!sent && !answered(sent.error(), 400) && !answered(sent.error(), 422)) {
      co_return unexpected(std::move(sent).error());
    }
  }
}

// The airline answered that the flight is closed; the flight has been cleared. Only this client's
// own earlier sending of the report, whose answer was lost, makes that the report taken.
FiledFlight closed_flight(const api::ApiCallError& e, bool sent_before, std::string callsign) {
  FiledFlight filed{std::nullopt, std::move(callsign), std::nullopt};
  if (!sent_before) {
    const bool own_text = !e.message.empty() && e.message != api::status_sentence(409);
    filed.closed = own_text ? e.message : std::string(kFlightClosed);
  }
  return filed;
}

// A final failure of the flush or of the report: the report is dropped, so the uploader goes back
// to sending reports and the pilot may correct and file again, and the refusal is kept. Only a
// flush that failed is a reporting failure: the report's own refusal says nothing of the reports,
// which go on flowing, and shown as "Reporting paused" it would tell the pilot what is not so.
enum class Refused { Flush, Report };
void refuse_report(FlightService& service, const std::string& pirep_id, const std::string& text, Refused what) {
  service.with_flight([&](std::optional<ActiveFlight>& f) {
    if (!f || f->ctx.pirep_id != pirep_id) return;
    f->filing.reset();
    f->filing_sent = false;
    if (what == Refused::Flush) f->last_error = text;
    f->filing_error = text;
    service.save_flight_locked(*f);
  });
}

// Whether the report is marked as sent; `sent` is saved before the report goes out, so that a
// client stopped during the request still knows it may have reached the airline.
void mark_sent(FlightService& service, const std::string& pirep_id, bool sent) {
  service.with_flight([&](std::optional<ActiveFlight>& f) {
    if (!f || f->ctx.pirep_id != pirep_id || f->filing_sent == sent) return;
    f->filing_sent = sent;
    service.save_flight_locked(*f);
  });
}

}  // namespace

rt::Task<api::ApiResult<FiledFlight>> file_report_locked(FlightService& service, rt::Runtime& runtime) {
  using api::ApiCallError;
  std::optional<ApiCallError> refused;
  auto input = service.with_flight([&](const std::optional<ActiveFlight>& f) -> std::optional<FilingInput> {
    if (!f) {
      refused = ApiCallError::with_message(std::string(kNoFlightToFile), 404);
    } else if (!f->filing) {
      refused = ApiCallError::with_message(std::string(kNothingToFile), 400);
    } else {
      return FilingInput{*f->filing, f->ctx.pirep_id, f->ctx.callsign, f->filing_sent};
    }
    return std::nullopt;
  });
  if (!input) co_return unexpected(std::move(*refused));

  // A 409 to the flush means the same as one to the report: the upload pass has cleared the flight.
  // Built outside the co_await: the string argument is a temporary with a destructor.
  rt::Task<api::ApiResult<bool>> flushing = flush_outbox_locked(service, runtime, input->pirep_id);
  auto flushed = co_await std::move(flushing);
  if (!flushed) {
    if (answered(flushed.error(), 409)) {
      co_return closed_flight(flushed.error(), input->sent_before, std::move(input->callsign));
    }
    // The report cannot follow rows that never go out: a final failure of the flush is one of
    // the report's.
    if (final_failure(flushed.error())) {
      refuse_report(service, input->pirep_id, api::api_error_text(flushed.error()), Refused::Flush);
    }
    co_return unexpected(std::move(flushed).error());
  }
  // A flush answered CANCELLED has ended the flight: nothing is left to file.
  const bool still = service.with_flight([&](const std::optional<ActiveFlight>& f) {
    return f && f->ctx.pirep_id == input->pirep_id && f->filing;
  });
  if (!still) co_return unexpected(ApiCallError::with_message(std::string(kNoFlightToFile), 404));

  // The report carries the events that were still queued when it was built; the flush has just
  // delivered every one of them in its pages, so sending them again would give the airline each
  // twice.
  input->report.events.clear();
  const std::string path = flight_path(input->pirep_id, "complete");
  const json::Json body = complete_flight_to_json(input->report);
  const api::ApiClient& client = service.api();
  mark_sent(service, input->pirep_id, true);
  auto answer = co_await rt::run_blocking(runtime, [&client, &path, &body] {
    return api::api_request<FlightCompleted>(client, api::Method::Post, path, {}, body, read_flight_completed);
  });
  if (answer) {
    service.clear_active_flight(input->pirep_id);
    co_return FiledFlight{std::move(*answer), std::move(input->callsign), std::nullopt};
  }
  if (answered(answer.error(), 409)) {
    service.clear_active_flight(input->pirep_id);
    co_return closed_flight(answer.error(), input->sent_before, std::move(input->callsign));
  }
  // Without a token, or without a connection, nothing went out; an answer that refused the report
  // (503 included) says the airline did not take it. Either way this sending cannot be the report a
  // later 409 reports as taken; only a sending whose answer never came can.
  const api::ApiCallError& e = answer.error();
  const bool refused_answer = e.kind == api::ApiCallError::Kind::Message && (e.status < 200 || e.status > 299);
  const bool never_left = e.kind == api::ApiCallError::Kind::Network && e.unsent;
  if (e.kind == api::ApiCallError::Kind::Auth || refused_answer || never_left) {
    mark_sent(service, input->pirep_id, input->sent_before);
  }
  if (final_failure(answer.error())) {
    refuse_report(service, input->pirep_id, api::api_error_text(answer.error()), Refused::Report);
  }
  co_return unexpected(std::move(answer).error());
}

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
    // What an answer that the flight is closed needs, as the flight was before the flush.
    const auto before = service.with_flight([](const std::optional<ActiveFlight>& f) {
      return f ? std::optional(std::pair(f->ctx.callsign, f->filing_sent)) : std::nullopt;
    });
    for (int i = 0; i < kFlushPasses; ++i) {
      auto pass = co_await upload_reports_locked(service, runtime);
      // The pass has cleared a flight the airline considers closed.
      if (!pass && before && answered(pass.error(), 409)) {
        co_return closed_flight(pass.error(), before->second, before->first);
      }
      if (!pass || !*pass) break;  // any other failed flush never fails the filing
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
      f->filing_error.reset();  // a new attempt: the last refusal no longer stands
      f->filing = build_complete_flight(*f, std::move(events), std::move(*code), normalise_notes(notes));
      service.save_flight_locked(*f);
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

bool cancel_confirmed(std::string_view body) {
  return utf8::trim(body).empty() || json::parse_strict(body).ok();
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
  } else if (!cancel_confirmed(answer->body)) {
    // A 2xx page that is not the airline's (a captive portal's sign-in page) says nothing about
    // the flight: it stays, as the airline still has it.
    co_return fail(std::string(api::sentence::kUnexpected));
  }
  service.clear_active_flight(*pirep);
  co_return Status{};
}

}  // namespace tre::flight

#include "api/commands.hpp"

#include <algorithm>

#include "api/api_task.hpp"
#include "api/records.hpp"
#include "core/url.hpp"
#include "net/http_task.hpp"

namespace tre::api {

namespace {

Error to_error(const ApiCallError& e) { return Error(api_error_text(e)); }

template <class T>
Result<json::Json> answer(const ApiResult<T>& r) {
  if (!r) return to_error(r.error());
  return to_json(*r);
}

}  // namespace

Result<json::Json> sign_in(AuthClient& auth, const OpenUrlFn& open_url) {
  const std::string url = auth.build_authorize_url();
  if (!open_url || !open_url(url)) return fail(std::string(kCouldNotOpenBrowser));
  return json::Json(nullptr);
}

Result<json::Json> sign_out(AuthClient& auth, const FlightActiveFn& flight_active) {
  if (flight_active && flight_active()) return fail(std::string(kFinishFlightBeforeSignOut));
  // Answers at once even while the credential store is slow: the deletion is queued.
  auth.begin_sign_out();
  auth.emit_auth_changed(AuthChanged{false, std::nullopt});
  return json::Json(nullptr);
}

rt::Task<Result<json::Json>> get_pilot(const ApiClient& api, rt::Runtime& rt,
                                       StartUpdateCheckFn start_update_check) {
  auto pilot = co_await api_request_async<Pilot>(api, rt, Method::Get, "/me", {}, std::nullopt, read_pilot);
  if (pilot) co_return to_json(*pilot);
  const ApiCallError& e = pilot.error();
  if (e.kind == ApiCallError::Kind::Message && e.status == 426 && start_update_check) {
    start_update_check();
  }
  AuthClient* auth = api.auth.get();
  auto session_over = [auth] { return !auth->load_refresh_token(); };
  if (co_await rt::run_blocking(rt, session_over)) {
    auth->emit_auth_changed(AuthChanged{false, std::string(sentence::kSessionEnded)});
  }
  co_return to_error(e);
}

rt::Task<Result<json::Json>> get_bids(const ApiClient& api, rt::Runtime& rt) {
  co_return answer(co_await api_request_async<std::vector<BidItem>>(api, rt, Method::Get, "/bids", {},
                                                                    std::nullopt, read_bids));
}

rt::Task<Result<json::Json>> get_fleet(const ApiClient& api, rt::Runtime& rt,
                                       std::optional<std::string> icao_type) {
  Pairs query;
  if (icao_type && !icao_type->empty()) query.emplace_back("type", *icao_type);
  co_return answer(co_await api_request_async<std::vector<AircraftRef>>(
      api, rt, Method::Get, "/fleet", std::move(query), std::nullopt, read_fleet));
}

rt::Task<Result<json::Json>> get_latest_ofp(const ApiClient& api, rt::Runtime& rt) {
  auto ofp = co_await api_request_async<OfpSummary>(api, rt, Method::Post, "/simbrief/latest", {},
                                                    json::Json::object(), read_ofp_summary);
  if (ofp) co_return to_json(*ofp);
  const ApiCallError& e = ofp.error();
  if (e.kind == ApiCallError::Kind::Message && e.status == 404) co_return json::Json(nullptr);
  co_return to_error(e);
}

rt::Task<Result<json::Json>> get_live_map(const ApiClient& api, rt::Runtime& rt, bool all) {
  if (all) {
    auto map = co_await api_request_json_async(api, rt, Method::Get, "/livemap");
    if (map) co_return std::move(*map);
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = trim_trailing_slashes(api.base_url) + "/api/livemap";
  net::accept_json(request);
  auto response = co_await net::request(rt, *api.http, std::move(request));
  if (!response) co_return fail(std::string(kLiveMapUnreachable));
  if (response->status < 200 || response->status > 299) {
    co_return fail(std::string(kLiveMapUnavailable));
  }
  auto doc = json::parse_strict(response->body);
  if (!doc) co_return fail(std::string(sentence::kUnexpected));
  co_return std::move(*doc);
}

rt::Task<Result<json::Json>> deadhead(const ApiClient& api, rt::Runtime& rt, FlightActiveFn flight_active,
                                      std::string to_icao, std::optional<std::string> icao_type) {
  if (flight_active && flight_active()) co_return fail(std::string(kFinishFlightBeforeDeadhead));
  const DeadheadRequest body = make_deadhead_request(to_icao, icao_type);
  auto ascii = [](std::string_view code) {
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!ascii(body.to_icao) || !ascii(body.icao_type.value_or(""))) {
    co_return fail(std::string(kEnterIcaoCode));
  }
  std::optional<json::Json> sent = to_json(body);
  co_return answer(co_await api_request_async<DeadheadResult>(api, rt, Method::Post, "/deadhead", {},
                                                              std::move(sent), read_deadhead_result));
}

rt::Task<Result<json::Json>> get_finance(const ApiClient& api, rt::Runtime& rt) {
  auto finance = co_await api_request_json_async(api, rt, Method::Get, "/finance");
  if (!finance) co_return to_error(finance.error());
  co_return std::move(*finance);
}

bool is_auth_callback(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  // The parser lower-cases the scheme; the host of this scheme keeps its case. User, port, query
  // and fragment are not examined.
  return parsed->scheme == "trelon-acars" && parsed->host == std::optional<std::string>("auth") &&
         parsed->path == "/callback";
}

}  // namespace tre::api

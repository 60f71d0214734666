#include "api/commands.hpp"

#include <algorithm>

#include "api/records.hpp"
#include "core/url.hpp"
#include "net/http.hpp"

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
  auth.clear_tokens();
  auth.emit_auth_changed(AuthChanged{false, std::nullopt});
  return json::Json(nullptr);
}

Result<json::Json> get_pilot(const ApiClient& api, const StartUpdateCheckFn& start_update_check) {
  auto pilot = api_request<Pilot>(api, Method::Get, "/me", {}, std::nullopt, read_pilot);
  if (pilot) return to_json(*pilot);
  const ApiCallError& e = pilot.error();
  if (e.kind == ApiCallError::Kind::Message && e.status == 426 && start_update_check) {
    start_update_check();
  }
  if (!api.auth->load_refresh_token()) {
    api.auth->emit_auth_changed(AuthChanged{false, std::string(sentence::kSessionEnded)});
  }
  return to_error(e);
}

Result<json::Json> get_bids(const ApiClient& api) {
  return answer(api_request<std::vector<BidItem>>(api, Method::Get, "/bids", {}, std::nullopt,
                                                  read_bids));
}

Result<json::Json> get_fleet(const ApiClient& api, const std::optional<std::string>& icao_type) {
  Pairs query;
  if (icao_type && !icao_type->empty()) query.emplace_back("type", *icao_type);
  return answer(api_request<std::vector<AircraftRef>>(api, Method::Get, "/fleet", query,
                                                      std::nullopt, read_fleet));
}

Result<json::Json> get_latest_ofp(const ApiClient& api) {
  auto ofp = api_request<OfpSummary>(api, Method::Post, "/simbrief/latest", {},
                                     json::Json::object(), read_ofp_summary);
  if (ofp) return to_json(*ofp);
  const ApiCallError& e = ofp.error();
  if (e.kind == ApiCallError::Kind::Message && e.status == 404) return json::Json(nullptr);
  return to_error(e);
}

Result<json::Json> get_live_map(const ApiClient& api, bool all) {
  if (all) {
    auto map = api_request_json(api, Method::Get, "/livemap");
    if (map) return std::move(*map);
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = trim_trailing_slashes(api.base_url) + "/api/livemap";
  net::accept_json(request);
  auto response = api.http->perform(request);
  if (!response) return fail(std::string(kLiveMapUnreachable));
  if (response->status < 200 || response->status > 299) {
    return fail(std::string(kLiveMapUnavailable));
  }
  auto doc = json::parse_strict(response->body);
  if (!doc) return fail(std::string(sentence::kUnexpected));
  return std::move(*doc);
}

Result<json::Json> deadhead(const ApiClient& api, const FlightActiveFn& flight_active,
                            std::string_view to_icao, const std::optional<std::string>& icao_type) {
  if (flight_active && flight_active()) return fail(std::string(kFinishFlightBeforeDeadhead));
  const DeadheadRequest body = make_deadhead_request(to_icao, icao_type);
  auto ascii = [](std::string_view code) {
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!ascii(body.to_icao) || !ascii(body.icao_type.value_or(""))) {
    return fail(std::string(kEnterIcaoCode));
  }
  return answer(api_request<DeadheadResult>(api, Method::Post, "/deadhead", {}, to_json(body),
                                            read_deadhead_result));
}

Result<json::Json> get_finance(const ApiClient& api) {
  auto finance = api_request_json(api, Method::Get, "/finance");
  if (!finance) return to_error(finance.error());
  return std::move(*finance);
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

// docs/formats/airline-api.md: the page's requests are the bytes the client builds, its answers read
// into the records the client keeps, and, where the client writes a record again, back to the page's
// text; the sentences of its status tables are the ones the pilot sees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "api/commands.hpp"
#include "api/credential_store.hpp"
#include "api/errors.hpp"
#include "api/pkce.hpp"
#include "api/records.hpp"
#include "api/updates.hpp"
#include "api/wire.hpp"
#include "core/json.hpp"
#include "crew/records.hpp"
#include "flight/service/filing.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/service/presence.hpp"
#include "flight/service/records.hpp"
#include "flight/service/uploader.hpp"
#include "flight/tracker/events_json.hpp"
#include "format_page.hpp"
#include "core/version.hpp"
#include "flight/service/flight_service.hpp"
#include "net/http.hpp"

namespace tre::testing {
namespace {

constexpr const char* kAirlineApiPage = "airline-api.md";
constexpr const char* kBase = "https://trelonvorurura.com";

json::Json example_json(std::string_view name) {
  auto doc = json::parse_strict(format_example(kAirlineApiPage, name));
  EXPECT_TRUE(doc) << name << " is not strict JSON";
  return doc ? std::move(*doc) : json::Json();
}

// "STATUS BODY -> SENTENCE" lines: the status, the body and the sentence.
struct StatusLine {
  unsigned status = 0;
  std::string body;
  std::string sentence;
};
std::vector<StatusLine> status_lines(std::string_view name) {
  std::vector<StatusLine> out;
  for (const auto& line : example_lines(format_example(kAirlineApiPage, name))) {
    const auto space = line.find(' ');
    const auto arrow = line.rfind(" ->");
    EXPECT_TRUE(space != std::string::npos && arrow != std::string::npos && arrow > space) << line;
    if (space == std::string::npos || arrow == std::string::npos || arrow <= space) continue;
    std::string sentence = line.substr(arrow + 3);
    if (!sentence.empty() && sentence.front() == ' ') sentence.erase(0, 1);
    out.push_back({static_cast<unsigned>(std::stoul(line.substr(0, space))),
                   line.substr(space + 1, arrow - space - 1), sentence});
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

std::shared_ptr<api::AuthClient> auth_client(std::shared_ptr<api::CredentialStore> store = {}) {
  api::AuthOptions options;
  options.base_url = kBase;
  options.credentials = std::move(store);
  options.service_name = "page-test";
  return std::make_shared<api::AuthClient>(std::move(options));
}

std::string replaced(std::string text, const std::string& value, const std::string& placeholder) {
  const auto at = text.find(value);
  EXPECT_NE(at, std::string::npos) << value << " not in " << text;
  if (at != std::string::npos) text.replace(at, value.size(), placeholder);
  return text;
}

TEST(AirlineApiPage, RequestHeaders) {
  api::ApiClient client;
  client.base_url = kBase;
  client.root = std::string(kBase) + "/api/acars/v1";
  auto call = api::ApiCall::begin(client, api::Method::Post, flight::flight_path("PR-2026-0042", "reports"), {},
                                  json::Json::object());
  ASSERT_TRUE(call);
  const net::HttpRequest request = call->request("a-1");
  std::string written = request.method + " " + request.url + "\n";
  for (const auto& [name, value] : request.headers) written += name + ": " + value + "\n";
  written += replaced(net::default_user_agent() + "\n", program_version(), "{version}").insert(0, "User-Agent: ");
  EXPECT_EQ(written, format_example(kAirlineApiPage, "request"));
}

TEST(AirlineApiPage, FailedAnswers) {
  for (const auto& line : status_lines("error-answers")) {
    EXPECT_EQ(api::api_error_text(api::error_for_answer(line.status, line.body)), line.sentence)
        << line.status << " " << line.body;
  }
}

TEST(AirlineApiPage, SignInRequests) {
  auto auth = auth_client();
  const std::string url = auth->build_authorize_url();
  auto query = api::parse_url_query(url);
  ASSERT_TRUE(query);
  const std::string state = query->param("state").value_or("");
  const std::string challenge = query->param("code_challenge").value_or("");
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(replaced(replaced(url, "state=" + state, "state={STATE}"), "code_challenge=" + challenge,
                     "code_challenge={CHALLENGE}") +
                "\n",
            format_example(kAirlineApiPage, "authorize-url"));

  auto exchange = auth->sign_in_exchange("trelon-acars://auth/callback?code=SplxlOBeZQQYbYS6WxSbIA&state=" + state);
  ASSERT_TRUE(exchange);
  const std::string form = api::form_encode(*exchange);
  std::string verifier;
  for (const auto& [key, value] : *exchange) {
    if (key == "code_verifier") verifier = value;
  }
  EXPECT_EQ(api::code_challenge_s256(verifier), challenge);
  EXPECT_EQ(replaced(form, "code_verifier=" + verifier, "code_verifier={VERIFIER}"),
            example_line(kAirlineApiPage, "token-code-form"));

  auto store = std::make_shared<api::MemoryCredentialStore>();
  auto refreshing = auth_client(store);
  ASSERT_TRUE(store->write("page-test", refreshing->credential_account(), "r-41"));
  auto plan = refreshing->refresh_plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(api::form_encode(plan->form), example_line(kAirlineApiPage, "token-refresh-form"));
}

TEST(AirlineApiPage, Pkce) {
  const std::string line = example_line(kAirlineApiPage, "pkce");
  const auto arrow = line.find(" -> ");
  ASSERT_NE(arrow, std::string::npos);
  EXPECT_EQ(api::code_challenge_s256(line.substr(0, arrow)), line.substr(arrow + 4));
}

TEST(AirlineApiPage, TokenAnswers) {
  auto answer = api::AuthClient::read_token_answer(
      net::HttpResponse{200, {}, format_example(kAirlineApiPage, "token-answer")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->access_token, "a-1");
  EXPECT_EQ(answer->refresh_token, std::optional<std::string>("r-42"));
  EXPECT_EQ(answer->expires_in, std::optional<std::uint64_t>(3600));

  for (const auto& line : status_lines("token-refusals")) {
    auto refused = api::AuthClient::read_token_answer(net::HttpResponse{static_cast<long>(line.status), {}, line.body});
    ASSERT_FALSE(refused) << line.body;
    EXPECT_EQ(api::auth_error_text(refused.error()), line.sentence) << line.status << " " << line.body;
  }
}

TEST(AirlineApiPage, PilotRecords) {
  const json::Json pilot = example_json("pilot");
  auto read_pilot = api::read_pilot(pilot);
  ASSERT_TRUE(read_pilot) << read_pilot.error().message;
  EXPECT_EQ(api::to_json(*read_pilot), pilot);

  const json::Json bids = example_json("bids");
  auto read_bids = api::read_bids(bids);
  ASSERT_TRUE(read_bids) << read_bids.error().message;
  EXPECT_EQ(api::to_json(*read_bids), bids);

  const json::Json ofp = example_json("ofp");
  auto read_ofp = api::read_ofp_summary(ofp);
  ASSERT_TRUE(read_ofp) << read_ofp.error().message;
  EXPECT_EQ(api::to_json(*read_ofp), ofp);

  EXPECT_EQ(api::to_json(api::make_deadhead_request(" egll ", std::string("a320"))), example_json("deadhead-body"));
}

TEST(AirlineApiPage, FlightStart) {
  api::StartRequest req;
  req.bid_id = 311;
  req.ofp_id = "ofp-88";
  req.aircraft.id = 55;
  req.network = "VATSIM";
  req.gate = "  A12 ";
  req.dep_icao = "EGLL";
  const std::string sim_aircraft = flight::sim_aircraft_text({"A320", "G-TVAA", "Airbus A320neo Asobo"});
  EXPECT_EQ(flight::start_flight_body(req, sim::SimKind::Msfs, sim_aircraft, "1.4.0"),
            example_json("flight-start-body"));

  auto started = flight::read_flight_started(example_json("flight-started"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(*started, (flight::FlightStarted{"PR-2026-0042", "TVA12K", "TVA12", "EGLL", "LFPG"}));
}

TEST(AirlineApiPage, Reports) {
  const json::Json body = example_json("report-body");
  json::Json positions = json::Json::array();
  for (const auto& p : body.at("positions")) {
    auto read = flight::read_position(p);
    ASSERT_TRUE(read) << read.error().message;
    positions.push_back(flight::position_to_json(*read));
  }
  json::Json events = json::Json::array();
  for (const auto& e : body.at("events")) {
    auto read = flight::read_flight_event(e);
    ASSERT_TRUE(read) << read.error().message;
    events.push_back(flight::event_to_json(*read));
  }
  auto phase = flight::read_phase(body.at("phase"));
  ASSERT_TRUE(phase);
  EXPECT_EQ(flight::report_page_body(*phase, positions, events, {"u-17"}), body);

  auto ack = flight::read_report_ack(example_json("report-answer"));
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(ack->state, flight::ReportState::InProgress);
  EXPECT_TRUE(ack->ok);
  ASSERT_EQ(ack->uplinks.size(), 1u);
  EXPECT_EQ(ack->uplinks[0],
            (flight::Uplink{"u-18", flight::UplinkKind::Gate, "TVA OPS", "Gate B34", "2026-12-15T10:42:00Z"}));
}

TEST(AirlineApiPage, Filing) {
  const json::Json body = example_json("complete-body");
  auto report = flight::read_complete_flight(body);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(report->tow_kg) << "an absent key stays absent";
  EXPECT_EQ(flight::complete_flight_to_json(*report), body);

  auto completed = flight::read_flight_completed(example_json("complete-answer"));
  ASSERT_TRUE(completed) << completed.error().message;
  EXPECT_EQ(*completed, (flight::FlightCompleted{"PR-2026-0042", flight::FilingState::Accepted, 92,
                                                 "https://trelonvorurura.com/pireps/PR-2026-0042"}));
  EXPECT_TRUE(flight::cancel_confirmed(""));
  EXPECT_TRUE(flight::cancel_confirmed("{}"));
  EXPECT_FALSE(flight::cancel_confirmed("<html></html>"));
}

TEST(AirlineApiPage, PresenceAndClientStatus) {
  flight::PresenceReport report;
  report.at_ms = 1797331267250;  // 2026-12-15T10:41:07.250Z
  report.lat = 51.4706;
  report.lon = -0.4619;
  report.altitude_ft = 4200;
  report.aircraft_icao = "A20N";
  report.role = flight::presence_role_of(1);
  EXPECT_EQ(flight::presence_report_json(report), example_json("presence-body"));

  auto ack = flight::read_crew_presence_ack(example_json("presence-answer"));
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(*ack, (flight::CrewPresenceAck{"Copilot", "PR-2026-0041", "TVA12K", std::nullopt, 3}));

  auto status = api::read_client_status(format_example(kAirlineApiPage, "client-status"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->required);
  EXPECT_EQ(status->minimum, std::optional<std::string>("1.5.0"));
  EXPECT_FALSE(status->message);
}

TEST(AirlineApiPage, CrewSessions) {
  EXPECT_EQ(crew::create_body("FenixA320", "Fenix A320", std::nullopt, {1042, 2210}), example_json("crew-create-body"));

  const json::Json answer = example_json("crew-signals");
  auto signals = crew::read_signals(answer);
  ASSERT_TRUE(signals) << signals.error().message;
  ASSERT_EQ(signals->signals.size(), 1u);
  EXPECT_EQ(signals->signals[0], (crew::CrewSignalIn{12, 0, crew::CrewSignalKind::Offer, "{\"sdp\":\"v=0\"}"}));
  EXPECT_EQ(crew::session_view_json(signals->session), answer.at("session"));

  auto ice = crew::read_ice_servers(example_json("crew-ice"));
  ASSERT_TRUE(ice) << ice.error().message;
  ASSERT_EQ(ice->ice_servers.size(), 2u);
  EXPECT_EQ(ice->ice_servers[0], (crew::CrewIceServer{{"stun:stun.trelonvorurura.com:3478"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(ice->ice_servers[1].username, std::optional<std::string>("1702634400:p-7"));
  EXPECT_EQ(ice->ttl_secs, 3600);
}

}  // namespace
}  // namespace tre::testing

#pragma once
// A fake of the airline's web service for tests, listening on loopback over HTTP or HTTPS.
//
// It plays the real service closely enough for the client to run against it unchanged: the API
// root /api/acars/v1 with bearer checks (flight starts on POST /flights included), the public live map, and the sign-in endpoints with PKCE
// (S256) checks and refresh-token rotation. Every request is recorded as it arrived (method, path,
// raw query, headers in order, body) so tests assert on the wire, and any route can be scripted to
// answer something else (status, raw body, a delay, a hold until the test opens a gate, or a closed
// connection).
//
// Later work extends it with its own routes through on().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tre::fake {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // the raw text after "?"; empty when there was none
  bool has_query = false;
  Pairs headers;       // in the order received, names as sent
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The query and a form body decoded as application/x-www-form-urlencoded pairs, in order.
  Pairs query_pairs() const;
  Pairs form_pairs() const;
};

// Holds scripted answers until the test opens it. Tests wait (without a time limit) for a number of
// requests to arrive at the gate, then open it.
class Gate {
 public:
  Gate();
  ~Gate();
  void open();
  // Blocks until `count` requests are held (or were held) at this gate.
  void wait_for_arrivals(std::size_t count);

  // Used by the server.
  void arrive_and_wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Reply {
  int status = 200;
  std::string body;
  Pairs headers;                          // extra headers; Content-Type defaults to JSON with a body
  std::chrono::milliseconds delay{0};     // the server waits this long before answering
  std::shared_ptr<Gate> gate;             // the server holds the answer until the gate opens
  bool close = false;                     // close the connection without answering

  static Reply json(int status, const Json& body);
  static Reply raw(int status, std::string body);
  static Reply empty(int status);
  static Reply closed();
};

using Handler = std::function<Reply(const Recorded&)>;

class CrewSessions;  // fakes/airline/crew_sessions.hpp

// What the service received for one flight: every report batch as sent (a resent page appears
// again), their positions, events and acknowledgements in arrival order, and the filed report.
struct FlightLog {
  std::vector<Json> batches;
  Json positions = Json::array();
  Json events = Json::array();
  Json acks = Json::array();
  std::optional<Json> completed;
  bool cancelled = false;
};

struct ServerOptions {
  bool tls = false;  // HTTPS with a certificate for localhost and 127.0.0.1 signed by the test CA
};

class AirlineServer {
 public:
  explicit AirlineServer(ServerOptions options = {});
  ~AirlineServer();
  AirlineServer(const AirlineServer&) = delete;
  AirlineServer& operator=(const AirlineServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>"; no trailing "/".
  std::string base_url() const;
  std::uint16_t port() const;
  // The test CA's certificate file (PEM) that a client must trust to reach the HTTPS form.
  std::string ca_file() const;
  // Connection threads still held: the open connections, plus any that ended since the last look.
  std::size_t connection_threads() const;

  // ---- what arrived ----
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

  // ---- scripting (paths are full paths, e.g. "/api/acars/v1/me") ----
  // The next request of that route gets `reply`; several scripts queue up in order.
  void script(std::string method, std::string path, Reply reply);
  // Every request of that route gets `reply` until clear_scripts().
  void script_always(std::string method, std::string path, Reply reply);
  // The next `accepted` requests of that route get the service's usual answer, then one `reply`
  // (a page accepted, then the next one failing).
  void script_after(std::string method, std::string path, std::size_t accepted, Reply reply);
  // The next request of that route waits at `gate` before the service looks at it, and then gets
  // what it would have got (a request that reaches the service late; it is recorded once it
  // does). Several holds queue up in order.
  void hold(std::string method, std::string path, std::shared_ptr<Gate> gate);
  // A handler of its own for a route (new routes of later work, or special answers).
  void on(std::string method, std::string path, Handler handler);
  void clear_scripts();

  // ---- the service's own state ----
  // A signed-in account: a valid refresh token, as if an earlier sign-in had stored it.
  std::string issue_refresh_token();
  // The same for a pilot of their own (a pilot record like /me answers; its "id" names the account,
  // the digits of its "pilotId" are the pilot number invitations name). Every token that follows
  // from it speaks for that pilot: /me answers the record and the crew sessions see one member.
  std::string issue_refresh_token_for(Json pilot);
  // A valid access token (for tests of callers that already hold one).
  std::string issue_access_token();
  // Every access token issued so far stops working (the next API call answers 401).
  void revoke_access_tokens();
  // Every refresh token issued so far is refused with "invalid_grant".
  void revoke_refresh_tokens();
  bool refresh_token_valid(const std::string& token) const;

  struct TokenOptions {
    std::optional<std::int64_t> expires_in = 900;  // none: the member is left out
    bool rotate_refresh = true;  // a refresh answer carries a new refresh token, the old one dies
  };
  void set_token_options(TokenOptions options);

  // The browser step of a sign-in: checks the authorize URL as the real service does and gives the
  // callback URL it would send the browser to (with code and state, or with error and state).
  std::string authorize(const std::string& authorize_url);

  void set_pilot(Json pilot);
  void set_bids(Json bids);
  void set_fleet(Json fleet);
  void set_ofp(std::optional<Json> ofp);  // none: the service answers 404
  void set_live_map(Json live_map);
  void set_public_live_map(Json live_map);
  // Until set, the finance record books each accepted report's pay as its `last` flight and in its
  // `days30` figures; a record set here is answered as it is.
  void set_finance(Json finance);
  Json pilot() const;
  // ---- flights under way ----
  // Reports go to POST {root}/flights/{pirepId}/reports, filing to .../complete, cancelling to
  // .../cancel; a filed or cancelled flight answers 409 from then on.
  FlightLog flight_log(const std::string& pirep_id) const;
  // Goes out with the flight's next accepted report batch.
  void queue_uplink(const std::string& pirep_id, Json uplink);
  // The next `count` report batches are taken in, but their answers are lost (the connection
  // closes), as when the client dies between the service's acknowledgement and its own delete.
  void lose_report_answers(std::size_t count);
  // The state the report answers give ("IN_PROGRESS" until set, e.g. "CANCELLED").
  void set_report_state(const std::string& pirep_id, std::string state);

  // The crew sessions under {root}/crew/sessions.
  CrewSessions& crew_sessions();

  // ---- presence reports (POST {root}/crew/presence) ----
  // Every report body as it arrived (those that read as JSON), in order.
  std::vector<Json> presence_reports() const;
  // The answer to every report; until set, the report's own role with no flight and 0 minutes.
  void set_presence_ack(Json ack);

  // ---- client updates ----
  // The answer of GET /api/client/status (default {"required": false}).
  void set_client_status(Json status);
  // The release document every GET /api/client/update/... answers; none: 204 (no update).
  void set_release(std::optional<Json> release);
  // Serves `bytes` as application/octet-stream; returns the file's address.
  std::string serve_file(const std::string& name, std::string bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pieces of the wire formats, shared with the fake's own checks.
std::string form_encode(const Pairs& pairs);
Pairs form_decode(std::string_view text);
std::string base64url_sha256(std::string_view text);

}  // namespace tre::fake

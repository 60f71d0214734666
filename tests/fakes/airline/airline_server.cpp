/*
 * Runs a fake airline web service on a loopback port for tests. An accept thread hands each
 * connection to its own thread, which reads HTTP requests (plain or TLS), records them and answers
 * them. `dispatch` picks each answer: per-route scripts set through the public methods come first,
 * then `model` plays the service itself, covering OAuth authorize and token with PKCE,
 * bearer-protected ACARS endpoints, flight reports and client-update files. Scripted and modelled
 * state in `Impl` is guarded by `mutex`, and connection bookkeeping by `conn_mutex`. Construction
 * starts listening; destruction releases every gate and joins every thread.
 */
#include "fakes/airline/airline_server.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/airline/crew_sessions.hpp"
#include "fakes/airline/test_pki.hpp"

namespace tre::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Every bearer-protected ACARS route lives under this prefix. `model` strips it so `api` matches
// on the rest, e.g. "/api/acars/v1/me" → "/me".
constexpr std::string_view kApiRoot = "/api/acars/v1";
// These are the only client id and redirect address the OAuth endpoints accept. `authorize` sends
// every answer, whether code or error, back to this redirect address.
constexpr std::string_view kClientId = "trelon-acars";
constexpr std::string_view kRedirectUri = "trelon-acars://auth/callback";

// Case-insensitive comparison used for HTTP header names. Strings of different length fail before
// any character is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 out of the negative range that std::tolower does not
           // accept.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the value of one hex digit in either case, or -1 so callers can reject a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: '+' becomes a space and %XY becomes a byte. A '%' without two hex digits
// after it is kept as it is, so "50%" and "%zz" come back unchanged, while "a%41+b" gives "aA b".
std::string form_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Together with the loop's ++i, this steps past the '%' and both digits.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Inverse of form_unescape. Letters, digits and *-._ pass through, a space becomes '+', and every
// other byte becomes %XY in upper case, e.g. "a/b c" → "a%2Fb+c".
std::string form_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns the value of the first pair with this exact key; later duplicates are ignored. A missing
// key gives nullopt, which compares unequal to any string in the checks below, so absence fails
// those checks.
std::optional<std::string> first(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Returns 2*bytes lowercase hex characters, two per random byte, e.g. 16 bytes → 32 characters.
// Every connection thread shares the generator, so the lock serialises its use.
std::string random_hex(std::size_t bytes) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(gen() & 0xff);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Default pilot returned by /me for tokens not tied to an account. `deadhead` and charters read
// and change it.
Json seed_pilot() {
  return Json{{"id", "p-1001"},          {"pilotId", "TVR1001"},     {"name", "Ana Lima"},
              {"rank", "First Officer"}, {"locationIcao", "LPPT"},   {"homeIcao", "LPPT"},
              {"simbriefLinked", true},  {"hoppieStation", "TVR1001"}, {"airlineIcao", "TVR"},
              {"charterEnabled", false}, {"deadheadEnabled", true},  {"privateFlights", false},
              {"banner", nullptr},       {"bannerLink", nullptr}};
}

// Three aircraft. The seeded bid is flown with the first one, and `deadhead` moves the first one
// whose type matches.
Json seed_fleet() {
  return Json::array({
      Json{{"id", 11}, {"registration", "CS-TVA"}, {"icaoType", "A320"}, {"subfleet", "A320-200"},
           {"locationIcao", "LPPT"}, {"selcal", "AB-CD"}},
      Json{{"id", 12}, {"registration", "CS-TVB"}, {"icaoType", "A320"}, {"subfleet", "A320-200"},
           {"locationIcao", "LPPR"}, {"selcal", nullptr}},
      Json{{"id", 21}, {"registration", "CS-TVK"}, {"icaoType", "B738"}, {"subfleet", "737-800"},
           {"locationIcao", "EGLL"}, {"selcal", "EF-GH"}},
  });
}

// Builds one bid flown with fleet[0]. `start_flight` finds it by "bidId" 501.
Json seed_bids(const Json& fleet) {
  return Json::array({Json{{"bidId", 501},
                           {"flightId", 9001},
                           {"flightNumber", "TVR123"},
                           {"callsign", "TVR123"},
                           {"depIcao", "LPPT"},
                           {"arrIcao", "LPPR"},
                           {"altIcao", "LPVL"},
                           {"stdUtc", "10:30"},
                           {"blockMinutes", 55},
                           {"route", "TOTTA UN873 PORTO"},
                           {"level", 240},
                           {"aircraft", fleet[0]},
                           {"eligibleTypes", Json::array({"A320", "A321"})}}});
}

// The flight plan that POST /simbrief/latest returns until set_ofp replaces or clears it.
Json seed_ofp() {
  return Json{{"id", "ofp-77"},          {"callsign", "TVR123"},     {"flightNumber", "TVR123"},
              {"depIcao", "LPPT"},       {"arrIcao", "LPPR"},        {"altIcao", "LPVL"},
              {"aircraftIcao", "A320"},  {"registration", "CS-TVA"}, {"route", "TOTTA UN873 PORTO"},
              {"cruiseLevel", 240},      {"blockFuelKg", 5200},      {"tripFuelKg", 2900},
              {"taxiFuelKg", 200},       {"zfwKg", 58000},           {"towKg", 63000},
              {"paxCount", 150},         {"cargoKg", 1200},          {"schedOut", "2024-05-01T10:30:00Z"},
              {"schedIn", "2024-05-01T11:25:00Z"}, {"generatedAt", "2024-05-01T08:00:00Z"}};
}

// What `authorize` remembered about an issued code. `token` checks the verifier against
// `challenge` and the form's redirect_uri against `redirect_uri`.
struct CodeGrant {
  std::string challenge;
  std::string redirect_uri;
  std::string resource;
};

// Scripts for one "METHOD path" key. `take_hold` pops `holds` before dispatch; `dispatch` then
// tries `once`, then `after`, then `always`, then `handler`, and falls back to the modelled
// service.
struct Route {
  // Each gate holds one request, taken in arrival order.
  std::deque<std::shared_ptr<Gate>> holds;
  std::deque<Reply> once;
  // Scripts that wait: the first number of requests get the usual answer, then the reply once.
  std::deque<std::pair<std::size_t, Reply>> after;
  // Answers every request that gets past `once` and `after`, until clear_scripts resets it.
  std::optional<Reply> always;
  Handler handler;
};

}  // namespace

// ---- Recorded ---------------------------------------------------------------------------------

std::optional<std::string> Recorded::header(std::string_view name) const {
  // Header names match case-insensitively, and the first matching header wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// The query and the body are both parsed as form-encoded text.
Pairs Recorded::query_pairs() const { return form_decode(query); }
Pairs Recorded::form_pairs() const { return form_decode(body); }

// Joins escaped pairs with '&' in their order, e.g. {{"code","x y"},{"state","s"}} →
// "code=x+y&state=s".
std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_escape(k);
    out += '=';
    out += form_escape(v);
  }
  return out;
}

// Splits on '&' and then each part at its first '='. Empty parts are skipped, and a part without
// '=' gets an empty value, e.g. "a=1&&b" → (a,1),(b,""). Empty text gives no pairs.
Pairs form_decode(std::string_view text) {
  Pairs out;
  std::size_t start = 0;
  // Looping while start <= size lets the last part, which ends at the text's end rather than at a
  // '&', still be read.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_unescape(part), "");
      } else {
        out.emplace_back(form_unescape(part.substr(0, eq)), form_unescape(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

// Produces the PKCE S256 form of a verifier: SHA-256, then base64url without padding.
std::string base64url_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Only the low bits of `acc` matter. Each step reads 6 bits at offset `bits`, which is at most
  // 13 when read, so bits shifted out at the top are never used.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned int i = 0; i < len; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // A 32-byte digest is 256 bits: 42 full groups of 6, plus 4 leftover bits padded with two zero
  // bits into a 43rd character. This is why `authorize` demands a 43-character challenge.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

// ---- Gate -------------------------------------------------------------------------------------

struct Gate::Impl {
  // `arrivals` counts requests that reached the gate, so a test can wait until they are parked.
  // `opened` stays true once set, so later arrivals pass straight through.
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  std::size_t arrivals = 0;
};

Gate::Gate() : impl_(std::make_unique<Impl>()) {}
Gate::~Gate() = default;

// Notifying all wakes both parked arrivals and any wait_for_arrivals caller so each rechecks its
// condition.
void Gate::open() {
  std::lock_guard lock(impl_->m);
  impl_->opened = true;
  impl_->cv.notify_all();
}

// Blocks the test until at least `count` requests have arrived; arrivals from before the call
// count too.
void Gate::wait_for_arrivals(std::size_t count) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return impl_->arrivals >= count; });
}

void Gate::arrive_and_wait() {
  std::unique_lock lock(impl_->m);
  // Notifying before waiting lets a wait_for_arrivals caller see the new count. The wait releases
  // the mutex while parked, so other arrivals and open() can proceed.
  ++impl_->arrivals;
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return impl_->opened; });
}

// ---- Reply ------------------------------------------------------------------------------------

Reply Reply::json(int status, const Json& body) {
  // Sets no Content-Type here; serve_stream labels any non-empty body as JSON unless a header says
  // otherwise.
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::raw(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

// Tells serve_stream to drop the connection without writing an answer; status and body are never
// read.
Reply Reply::closed() {
  Reply r;
  r.close = true;
  return r;
}

// ---- the server -------------------------------------------------------------------------------

struct AirlineServer::Impl {
  ServerOptions options;
  asio::io_context io;
  // Set only when options.tls is on; `serve` tests whether it is present to choose TLS.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  // One thread per connection. A finished thread is joined when the next connection arrives, so
  // that a long run (the standalone program, a test of thousands of requests) does not pile up
  // finished threads and their stacks until the server stops.
  struct Connection {
    std::thread thread;
    bool done = false;  // under conn_mutex; the thread's last act
  };
  std::mutex conn_mutex;
  // Set under conn_mutex before the sockets are shut down, so accept_loop returns instead of
  // retrying the failed accept.
  bool stopping = false;
  // Descriptors of connections still being served, kept so `stop` can shut them down and wake
  // reads blocked in serve_stream.
  std::set<int> live_fds;
  // A std::list keeps the `Connection&` handed to each thread valid while other entries are added
  // or erased.
  std::list<Connection> connections;

  // Guards the state below; it is mutable so const accessors can lock it.
  mutable std::mutex mutex;
  std::vector<Recorded> log;
  std::map<std::string, Route> routes;
  // Every gate an answer is held at, whoever scripted it; stopping opens them all.
  std::vector<std::shared_ptr<Gate>> gates;
  // Once true, hold_at opens new gates at once instead of registering them.
  bool gates_released = false;
  Json pilot = seed_pilot();
  Json fleet = seed_fleet();
  Json bids = seed_bids(fleet);
  std::optional<Json> ofp = seed_ofp();
  Json live_map = Json::array();
  Json public_live_map = Json::array();
  // The finance record: no flight yet, then each accepted report books its pay as the newest
  // flight (`last`) and adds it to the 30-day figures, so the filed screen's pay lines are seen.
  // A record a test set stays as it was set.
  Json finance = Json{{"balance", 125000},
                      {"currency", "EUR"},
                      {"last", nullptr},
                      {"days30", Json{{"flights", 0}, {"payCents", 0}}}};
  // False after set_finance, so book_pay leaves a test's record untouched.
  bool finance_books = true;
  // Client updates: the required-version answer, the release on offer (none: 204) and the files
  // it points at.
  Json client_status = Json{{"required", false}};
  std::optional<Json> release;
  std::map<std::string, std::string> downloads;
  // Any token in these sets is accepted until revoked; rotation removes a used refresh token.
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  // Pilots of their own (by the pilot record's "id") and the tokens that speak for them; a token
  // not listed here speaks for the default pilot.
  std::map<std::string, Json> accounts;
  // Maps both access and refresh tokens to an account id.
  std::map<std::string, std::string> token_account;
  // Codes from `authorize`, each removed by its first exchange attempt.
  std::map<std::string, CodeGrant> codes;
  TokenOptions token_options;
  // Numbers the PIREP ids: 1 for the first started flight, so "pirep-1", "pirep-2" and so on.
  // Nothing shown resets it.
  int flights_started = 0;
  // Reports, completions and cancels of each flight, by PIREP id as it appears in the path.
  std::map<std::string, FlightLog> flight_logs;
  // Uplinks queued per PIREP id, handed out with the next answered report batch.
  std::map<std::string, std::vector<Json>> uplinks_due;
  // Per-PIREP states that replace the default "IN_PROGRESS" in report answers.
  std::map<std::string, std::string> report_states;
  // How many of the coming report batches are recorded but answered by dropping the connection.
  std::size_t answers_to_lose = 0;
  CrewSessions crew;
  std::vector<Json> presence_reports;
  std::optional<Json> presence_ack;

  // Both forms reach the same loopback listener; only the scheme and host name differ.
  std::string base_url() const {
    return options.tls ? "https://localhost:" + std::to_string(port)
                       : "http://127.0.0.1:" + std::to_string(port);
  }
  // The OAuth resource indicator that both `authorize` and `token` require to match this string
  // exactly.
  std::string resource() const { return base_url() + "/api/acars"; }

  // Builds the route key, e.g. ("POST", "/api/acars/v1/flights") → "POST /api/acars/v1/flights".
  // The query string is not part of it.
  static std::string key(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
  }

  void start() {
    if (options.tls) {
      const auto& pki = test_pki();
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(pki.server_cert);
      tls->use_private_key_file(pki.server_key, ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after listen so base_url can be
    // built.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The accept thread starts last, after `port` and the TLS context are in place.
    accept_thread = std::thread([this] { accept_loop(); });
  }

  void stop() {
    {
      // Setting `stopping` and shutting the listening socket down wakes the blocked accept, which
      // then sees `stopping`. Shutting each live connection down ends its pending read.
      std::lock_guard lock(conn_mutex);
      stopping = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    {
      // Opening every gate lets connection threads parked at a hold or a reply gate finish. Gates
      // registered later open as they arrive.
      std::lock_guard lock(mutex);
      gates_released = true;
      for (auto& g : gates) g->open();
    }
    if (accept_thread.joinable()) accept_thread.join();
    std::list<Connection> threads;
    {
      // The list is taken out under the lock and joined outside it. Each thread's last steps lock
      // conn_mutex (forget_fd, then marking done), so joining while holding the lock would never
      // return.
      std::lock_guard lock(conn_mutex);
      threads.swap(connections);
    }
    for (auto& c : threads) c.thread.join();
    beast::error_code ec;
    // The error_code overload does not throw, which matters because stop runs from the destructor.
    acceptor.close(ec);
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      // Blocks until a client connects or stop shuts the listener down.
      acceptor.accept(socket, ec);
      // The lock is held until the new thread is stored, so stop cannot swap the list out between
      // the `stopping` check and the insert.
      std::lock_guard lock(conn_mutex);
      if (stopping) return;
      // A failed accept while running is skipped, and the loop listens again.
      if (ec) continue;
      reap_locked();
      int fd = socket.native_handle();
      // Registered before the thread starts, so stop can shut the connection down at any point in
      // its life.
      live_fds.insert(fd);
      Connection& conn = connections.emplace_back();
      // The thread gets a reference to its own list entry. The entry is removed only after `done`
      // is set (reap_locked) or after a join (stop).
      conn.thread = std::thread([this, &conn, s = std::move(socket)]() mutable {
        serve(std::move(s));
        std::lock_guard done_lock(conn_mutex);
        conn.done = true;
      });
    }
  }

  // Called with conn_mutex held. A thread marked done touches nothing of ours any more, so joining
  // it here cannot wait for this lock.
  void reap_locked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections.erase(it);
    }
  }

  // Reaps first, so the count covers only threads still serving or not yet marked done.
  std::size_t connection_threads() {
    std::lock_guard lock(conn_mutex);
    reap_locked();
    return connections.size();
  }

  void forget_fd(int fd) {
    std::lock_guard lock(conn_mutex);
    live_fds.erase(fd);
  }

  // Runs on the connection's own thread: an optional TLS handshake, then the request loop, then
  // cleanup. A failed handshake skips the loop but still reaches the cleanup.
  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    beast::error_code ec;
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream);
      // The descriptor leaves live_fds before it is closed, so stop never shuts down a number the
      // system may already have handed to a new socket.
      forget_fd(fd);
      stream.next_layer().close(ec);
    } else {
      serve_stream(socket);
      forget_fd(fd);
      socket.close(ec);
    }
  }

  template <class Stream>
  void serve_stream(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Bodies up to 64 MiB are accepted; a larger one fails the read and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      Recorded rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // The path is the target up to '?', e.g. "/api/acars/v1/fleet?type=A320" gives path
      // "/api/acars/v1/fleet" and query "type=A320". has_query tells a bare '?' apart from no '?'.
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) {
        rec.has_query = true;
        rec.query = rec.target.substr(q + 1);
      }
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();

      // A held request waits before dispatch, so it is neither logged nor answered until its gate
      // opens. hold_at registers the gate first so stop can open it.
      if (auto held = take_hold(rec)) {
        hold_at(held);
        held->arrive_and_wait();
      }
      Reply reply = dispatch(rec);
      // A reply gate waits after dispatch: the request is already logged and its effects on the
      // model already made, and only the answer is held.
      if (reply.gate) {
        hold_at(reply.gate);
        reply.gate->arrive_and_wait();
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      // A closed reply writes nothing; returning makes serve close the socket.
      if (reply.close) return;

      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      res.set(http::field::server, "fake-airline");
      // Scripted headers go in as given. A non-empty body without a scripted Content-Type is
      // labelled JSON, raw bodies included.
      bool has_type = false;
      for (const auto& [k, v] : reply.headers) {
        res.insert(k, v);
        if (iequals(k, "Content-Type")) has_type = true;
      }
      if (!has_type && !reply.body.empty()) res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      // The connection ends after a failed write or when the client did not ask for keep-alive.
      if (ec || !req.keep_alive()) return;
    }
  }

  // Registers a gate an answer is about to wait at, so that stopping can release it; once the
  // server is stopping, the gate opens at once.
  void hold_at(const std::shared_ptr<Gate>& gate) {
    std::lock_guard lock(mutex);
    if (gates_released) {
      gate->open();
      return;
    }
    gates.push_back(gate);
  }

  // Pops the next gate scripted for this method and path, if any.
  std::shared_ptr<Gate> take_hold(const Recorded& rec) {
    std::lock_guard lock(mutex);
    auto it = routes.find(key(rec.method, rec.path));
    if (it == routes.end() || it->second.holds.empty()) return nullptr;
    auto gate = std::move(it->second.holds.front());
    it->second.holds.pop_front();
    return gate;
  }

  Reply dispatch(const Recorded& rec) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Every request that reaches dispatch is logged first, whichever source answers it.
      log.push_back(rec);
      auto it = routes.find(key(rec.method, rec.path));
      if (it != routes.end()) {
        Route& route = it->second;
        // A queued one-shot reply wins and does not advance the `after` countdown.
        if (!route.once.empty()) {
          Reply r = std::move(route.once.front());
          route.once.pop_front();
          return r;
        }
        if (!route.after.empty()) {
          // Worked case: with script_after(m, p, 2, r), the first two requests past `once` count
          // 2→1→0 and fall through, and the third gets r.
          if (route.after.front().first == 0) {
            Reply r = std::move(route.after.front().second);
            route.after.pop_front();
            return r;
          }
          --route.after.front().first;
        }
        if (route.always) return *route.always;
        // The handler is copied and run after the lock is released, so it may call server methods
        // that lock `mutex` themselves.
        handler = route.handler;
      }
    }
    if (handler) return handler(rec);
    // `model` also runs unlocked, and each of its parts takes `mutex` as it needs.
    return model(rec);
  }

  // ---- the service's own behaviour ----

  Reply model(const Recorded& rec) {
    // Paths under kApiRoot go to `api` with the prefix removed. The rest are the public live map,
    // OAuth and client updates, and anything else is 404.
    if (rec.path.rfind(kApiRoot, 0) == 0) return api(rec, rec.path.substr(kApiRoot.size()));
    if (rec.method == "GET" && rec.path == "/api/livemap") {
      std::lock_guard lock(mutex);
      return Reply::json(200, public_live_map);
    }
    if (rec.method == "GET" && rec.path == "/api/auth/oauth2/authorize") {
      Reply r = Reply::empty(302);
      // authorize works on a full address, so it is rebuilt from base_url and the raw target. The
      // answer redirects to the app's callback with either a code or an error.
      r.headers.emplace_back("Location", authorize(base_url() + rec.target));
      return r;
    }
    if (rec.method == "POST" && rec.path == "/api/auth/oauth2/token") return token(rec);
    if (rec.method == "GET" && rec.path.rfind("/api/client/", 0) == 0) return client_updates(rec);
    return Reply::empty(404);
  }

  Reply api(const Recorded& rec, const std::string& sub) {
    std::lock_guard lock(mutex);
    auto auth = rec.header("Authorization");
    // Only "Bearer <token>" with a token in access_tokens passes; substr(7) is the text after
    // "Bearer ".
    if (!auth || auth->rfind("Bearer ", 0) != 0 || access_tokens.count(auth->substr(7)) == 0) {
      return Reply::empty(401);
    }
    // An access token minted for an account answers as that account, and any other valid token
    // answers as the default pilot.
    const auto account = token_account.find(auth->substr(7));
    if (sub.rfind("/crew/sessions", 0) == 0) {
      // The crew service tells its callers apart by pilot: every token of an account is the same
      // member (a restarted program finds its place again); other tokens are pilots of their own.
      return crew.handle(rec, sub, account == token_account.end() ? auth->substr(7) : "account:" + account->second);
    }
    if (rec.method == "GET" && sub == "/me") {
      // accounts holds an entry for every id in token_account, because issue_refresh_token_for
      // records both together and every later mapping copies that id.
      return Reply::json(200, account == token_account.end() ? pilot : accounts.at(account->second));
    }
    if (rec.method == "GET" && sub == "/bids") return Reply::json(200, bids);
    if (rec.method == "GET" && sub == "/fleet") {
      // ?type= keeps aircraft whose icaoType equals it exactly, e.g. type=A320 gives ids 11 and 12
      // of the seeded fleet. Without a type, the whole fleet is returned.
      auto type = first(rec.query_pairs(), "type");
      if (!type) return Reply::json(200, fleet);
      Json out = Json::array();
      for (const auto& a : fleet) {
        if (a.value("icaoType", "") == *type) out.push_back(a);
      }
      return Reply::json(200, out);
    }
    if (rec.method == "POST" && sub == "/simbrief/latest") {
      if (!ofp) return Reply::json(404, Json{{"error", "No SimBrief flight plan found."}});
      return Reply::json(200, *ofp);
    }
    if (rec.method == "GET" && sub == "/livemap") return Reply::json(200, live_map);
    if (rec.method == "GET" && sub == "/finance") return Reply::json(200, finance);
    if (rec.method == "POST" && sub == "/deadhead") return deadhead(rec);
    if (rec.method == "POST" && sub == "/flights") return start_flight(rec);
    // substr(9) drops "/flights/", leaving e.g. "pirep-1/reports".
    if (rec.method == "POST" && sub.rfind("/flights/", 0) == 0) return flight_action(rec, sub.substr(9));
    if (rec.method == "POST" && sub == "/crew/presence") return presence(rec);
    return Reply::empty(404);
  }

  // Called with `mutex` held.
  Reply presence(const Recorded& rec) {
    // A body that is not a JSON object with "role" is refused with 400. Every accepted report is
    // kept for presence_reports(). The answer is the test's set_presence_ack, or else the role
    // echoed back with no flight.
    Json body = Json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("role")) {
      return Reply::json(400, Json{{"error", "The presence report was not readable."}});
    }
    presence_reports.push_back(body);
    if (presence_ack) return Reply::json(200, *presence_ack);
    return Reply::json(200, Json{{"role", body["role"]}, {"pirepId", nullptr}, {"callsign", nullptr},
                                 {"flightNumber", nullptr}, {"seenMinutes", 0}});
  }

  // Called with `mutex` held. "{pirepId}/reports", "/complete" or "/cancel". A flight that was filed
  // or cancelled answers 409 to everything after, as the real service does.
  Reply flight_action(const Recorded& rec, const std::string& rest) {
    const auto slash = rest.find('/');
    // Without a '/' there is no action, so e.g. "pirep-1" alone is 404.
    if (slash == std::string::npos) return Reply::empty(404);
    const std::string pirep = rest.substr(0, slash);
    const std::string action = rest.substr(slash + 1);
    // operator[] creates an empty log for a new id, so a first report needs no setup.
    FlightLog& log = flight_logs[pirep];
    // Order matters: an unknown action is 404 before the closed check, and a closed flight is 409
    // before its body is read.
    if (action != "reports" && action != "complete" && action != "cancel") return Reply::empty(404);
    if (log.completed || log.cancelled) return Reply::json(409, Json{{"error", "This flight is closed."}});
    Json body = Json::parse(rec.body, nullptr, false);
    if (!body.is_object()) return Reply::json(400, Json{{"error", "The request was not readable."}});
    if (action == "cancel") {
      log.cancelled = true;
      return Reply::json(200, Json::object());
    }
    // A completion needs an "events" array and "inAt". It closes the flight and books pay.
    if (action == "complete") {
      if (!body.contains("events") || !body["events"].is_array() || !body.contains("inAt")) {
        return Reply::json(422, Json{{"error", "The report is incomplete."}});
      }
      log.completed = body;
      book_pay(pirep);
      return Reply::json(200, Json{{"pirepId", pirep}, {"state", "ACCEPTED"}, {"score", 87},
                                   {"url", base_url() + "/pireps/" + pirep}});
    }
    // A report batch must carry all three arrays, even empty ones. Any missing one rejects the
    // whole batch, with nothing recorded.
    for (const char* key : {"positions", "events", "ackUplinks"}) {
      if (!body.contains(key) || !body[key].is_array()) {
        return Reply::json(422, Json{{"error", "The report batch is not readable."}});
      }
    }
    // The batch is recorded before a lost answer is decided, so a client that retries after the
    // dropped connection leaves the same data twice in the log.
    log.batches.push_back(body);
    for (const auto& p : body["positions"]) log.positions.push_back(p);
    for (const auto& e : body["events"]) log.events.push_back(e);
    for (const auto& a : body["ackUplinks"]) log.acks.push_back(a);
    // The answer is lost before uplinks are handed out, so queued uplinks stay due for the next
    // answered batch.
    if (answers_to_lose > 0) {
      --answers_to_lose;
      return Reply::closed();
    }
    Json uplinks = Json::array();
    for (auto& u : uplinks_due[pirep]) uplinks.push_back(std::move(u));
    uplinks_due[pirep].clear();
    auto state = report_states.find(pirep);
    return Reply::json(200, Json{{"state", state == report_states.end() ? "IN_PROGRESS" : state->second},
                                 {"uplinks", uplinks},
                                 {"ok", true}});
  }

  // Called with `mutex` held. The same money for every flight: the pay lines need a figure of each
  // kind, not a pay scale. Costs are written as positive amounts, the net as what is left.
  void book_pay(const std::string& pirep) {
    if (!finance_books) return;
    // Worked figures: net = 1,860,000 − 612,000 − 38,000 = 1,210,000 cents. Each booked flight
    // adds 1 to days30.flights and 48,500 to days30.payCents.
    constexpr std::int64_t kRevenue = 1'860'000, kFuel = 612'000, kLandingFee = 38'000, kPay = 48'500;
    finance["last"] = Json{{"pirepId", pirep},
                           {"money", Json{{"payCents", kPay},
                                          {"revenueCents", kRevenue},
                                          {"fuelCents", kFuel},
                                          {"landingFeeCents", kLandingFee},
                                          {"netCents", kRevenue - kFuel - kLandingFee}}}};
    Json& days = finance["days30"];
    days["flights"] = days["flights"].get<std::int64_t>() + 1;
    days["payCents"] = days["payCents"].get<std::int64_t>() + kPay;
  }

  // Called with `mutex` held.
  Reply deadhead(const Recorded& rec) {
    // Requires a string "toIcao". With a string "icaoType", the first fleet aircraft of that type
    // moves there and is returned; otherwise "aircraft" is null. `pilot`'s location moves in both
    // cases.
    Json body = Json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("toIcao") || !body["toIcao"].is_string()) {
      return Reply::json(400, Json{{"error", "Choose an airport to deadhead to."}});
    }
    std::string to = body["toIcao"].get<std::string>();
    Json aircraft = nullptr;
    if (body.contains("icaoType") && body["icaoType"].is_string()) {
      for (auto& a : fleet) {
        if (a.value("icaoType", "") == body["icaoType"].get<std::string>()) {
          a["locationIcao"] = to;
          aircraft = a;
          break;
        }
      }
    }
    pilot["locationIcao"] = to;
    return Reply::json(200, Json{{"locationIcao", to}, {"aircraft", aircraft}});
  }

  // Called with `mutex` held. A bid's flight or a charter becomes a new report numbered in order.
  Reply start_flight(const Recorded& rec) {
    Json body = Json::parse(rec.body, nullptr, false);
    auto text = [&](const char* key) { return body.contains(key) && body[key].is_string(); };
    // aircraftId must be an integer and the four text fields must be strings; the aircraft id
    // itself is not looked up.
    if (!body.is_object() || !body.contains("aircraftId") || !body["aircraftId"].is_number_integer() ||
        !text("simulator") || !text("simAircraft") || !text("clientVersion") || !text("network")) {
      return Reply::json(422, Json{{"error", "The flight could not be started."}});
    }
    Json flight;
    if (body.contains("bidId")) {
      for (const auto& b : bids) {
        // There is no break, so if several bids share the id the last one wins. A bidId that
        // matches none gives 404.
        if (b.value("bidId", Json()) == body["bidId"]) flight = b;
      }
      if (flight.is_null()) return Reply::json(404, Json{{"error", "That bid no longer exists."}});
    } else if (body.contains("charter") && body["charter"].is_object()) {
      const Json& c = body["charter"];
      // Charter fields get defaults when absent. The callsign is the pilot's pilotId, e.g.
      // "TVR1001" with the seeded pilot.
      flight = Json{{"flightNumber", c.value("flightNumber", "TVR9999")},
                    {"callsign", pilot.value("pilotId", "TVR")},
                    {"depIcao", c.value("depIcao", "")},
                    {"arrIcao", c.value("arrIcao", "")}};
    } else {
      return Reply::json(422, Json{{"error", "Choose a bid or a charter."}});
    }
    // For example, the third started flight answers "pirep-3". Refused starts do not count.
    ++flights_started;
    return Reply::json(200, Json{{"pirepId", "pirep-" + std::to_string(flights_started)},
                                 {"callsign", flight["callsign"]},
                                 {"flightNumber", flight["flightNumber"]},
                                 {"depIcao", flight["depIcao"]},
                                 {"arrIcao", flight["arrIcao"]},
                                 {"hoppieStation", pilot.value("hoppieStation", "")},
                                 {"reportIntervalSec", 15}});
  }

  Reply client_updates(const Recorded& rec) {
    std::lock_guard lock(mutex);
    if (rec.path == "/api/client/status") return Reply::json(200, client_status);
    if (rec.path.rfind("/api/client/update/", 0) == 0) {
      // Any path under /api/client/update/ gets the same release. With none set, the answer is 204
      // with no body.
      return release ? Reply::json(200, *release) : Reply::empty(204);
    }
    // The remaining paths are files registered by serve_file; unknown ones are 404.
    auto it = downloads.find(rec.path);
    if (it == downloads.end()) return Reply::empty(404);
    Reply r = Reply::raw(200, it->second);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
  }

  // Returns the OAuth error shape, always with status 400.
  static Reply token_error(std::string error, std::string description) {
    return Reply::json(400, Json{{"error", std::move(error)}, {"error_description", std::move(description)}});
  }

  // Called with `mutex` held.
  Json issue_pair(bool with_refresh, const std::optional<std::string>& account = std::nullopt) {
    // Mints an "at-" access token and, when asked, an "rt-" refresh token. Each is registered as
    // valid and tied to `account` when one is given. expires_in appears only if TokenOptions sets
    // it.
    std::string access = "at-" + random_hex(16);
    access_tokens.insert(access);
    if (account) token_account[access] = *account;
    Json out{{"access_token", access}, {"token_type", "Bearer"}};
    if (token_options.expires_in) out["expires_in"] = *token_options.expires_in;
    if (with_refresh) {
      std::string refresh = "rt-" + random_hex(16);
      refresh_tokens.insert(refresh);
      if (account) token_account[refresh] = *account;
      out["refresh_token"] = refresh;
    }
    out["scope"] = "openid profile offline_access acars";
    return out;
  }

  Reply token(const Recorded& rec) {
    auto type = rec.header("Content-Type");
    // These checks run before `mutex` is taken; they read only the request and settings fixed at
    // start.
    if (!type || type->rfind("application/x-www-form-urlencoded", 0) != 0) {
      return token_error("invalid_request", "The token request must be a form.");
    }
    Pairs form = rec.form_pairs();
    if (first(form, "client_id") != std::string(kClientId)) {
      return token_error("invalid_client", "Unknown client.");
    }
    if (first(form, "resource") != resource()) {
      return token_error("invalid_target", "Unknown resource.");
    }
    std::lock_guard lock(mutex);
    auto grant = first(form, "grant_type");
    if (grant == "authorization_code") {
      auto code = first(form, "code");
      if (!code || codes.count(*code) == 0) return token_error("invalid_grant", "Unknown code.");
      // The code is erased before the remaining checks, so it works once: a wrong redirect_uri or
      // verifier also uses it up.
      CodeGrant g = codes[*code];
      codes.erase(*code);
      if (first(form, "redirect_uri") != g.redirect_uri) {
        return token_error("invalid_grant", "The redirect address does not match.");
      }
      auto verifier = first(form, "code_verifier");
      // PKCE check: the verifier's base64url SHA-256 must equal the challenge kept at authorize
      // time.
      if (!verifier || base64url_sha256(*verifier) != g.challenge) {
        return token_error("invalid_grant", "The code verifier does not match.");
      }
      // A code exchange gives tokens tied to no account, so they speak for the default pilot.
      return Reply::json(200, issue_pair(true));
    }
    if (grant == "refresh_token") {
      auto refresh = first(form, "refresh_token");
      if (!refresh || refresh_tokens.count(*refresh) == 0) {
        return token_error("invalid_grant", "The refresh token is not valid.");
      }
      std::optional<std::string> account;
      // The new pair inherits the old refresh token's account.
      if (auto owner = token_account.find(*refresh); owner != token_account.end()) account = owner->second;
      // With rotation, the old refresh token stops working and a new one is issued. Without it,
      // the answer has no refresh_token and the old one stays valid.
      if (token_options.rotate_refresh) refresh_tokens.erase(*refresh);
      return Reply::json(200, issue_pair(token_options.rotate_refresh, account));
    }
    return token_error("unsupported_grant_type", "Unsupported grant type.");
  }

  // Checks an authorize address field by field and returns the callback address a browser would be
  // sent to, carrying a fresh code or an error. `state` is read first so every refusal echoes it;
  // a missing state gives an error with an empty state.
  std::string authorize(const std::string& url) {
    auto q = url.find('?');
    Pairs query = q == std::string::npos ? Pairs{} : form_decode(std::string_view(url).substr(q + 1));
    const std::string prefix = base_url() + "/api/auth/oauth2/authorize";
    std::string state = first(query, "state").value_or("");
    auto refuse = [&](const std::string& description) {
      return std::string(kRedirectUri) + "?" +
             form_encode({{"error", "invalid_request"}, {"error_description", description}, {"state", state}});
    };
    // When there is no '?', url.substr(0, q) is the whole url.
    if (url.substr(0, q) != prefix) return refuse("Wrong authorize address.");
    if (first(query, "response_type") != "code") return refuse("response_type must be code.");
    if (first(query, "client_id") != std::string(kClientId)) return refuse("Unknown client.");
    if (first(query, "redirect_uri") != std::string(kRedirectUri)) return refuse("Unknown redirect address.");
    if (first(query, "scope") != "openid profile offline_access acars") return refuse("Wrong scope.");
    if (first(query, "code_challenge_method") != "S256") return refuse("Only S256 is accepted.");
    auto challenge = first(query, "code_challenge");
    // 43 characters is the length of an unpadded base64url SHA-256, as base64url_sha256 produces.
    if (!challenge || challenge->size() != 43) return refuse("Missing code challenge.");
    if (state.empty()) return refuse("Missing state.");
    if (first(query, "resource") != resource()) return refuse("Unknown resource.");
    // The code is "code-" followed by 24 hex characters. Only storing it needs the lock.
    std::string code = "code-" + random_hex(12);
    {
      std::lock_guard lock(mutex);
      codes[code] = CodeGrant{*challenge, std::string(kRedirectUri), resource()};
    }
    return std::string(kRedirectUri) + "?" + form_encode({{"code", code}, {"state", state}});
  }
};

// Listening starts in the constructor, so base_url and port are valid as soon as it returns.
AirlineServer::AirlineServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->start();
}

// Blocks until the accept thread and every connection thread have ended.
AirlineServer::~AirlineServer() { impl_->stop(); }

std::string AirlineServer::base_url() const { return impl_->base_url(); }
std::uint16_t AirlineServer::port() const { return impl_->port; }
std::string AirlineServer::ca_file() const { return test_pki().ca_cert; }
std::size_t AirlineServer::connection_threads() const { return impl_->connection_threads(); }

// Returns the log as it is now; held requests not yet dispatched are absent.
std::vector<Recorded> AirlineServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Recorded> AirlineServer::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Recorded> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t AirlineServer::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

void AirlineServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// One-shot replies queue per route and are used in the order scripted.
void AirlineServer::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[Impl::key(method, path)].once.push_back(std::move(reply));
}

void AirlineServer::hold(std::string method, std::string path, std::shared_ptr<Gate> gate) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[Impl::key(method, path)].holds.push_back(std::move(gate));
}

// `accepted` requests to the route get their usual answer before `reply` is used once. Several
// entries run one after another, each counting from when the previous one was used.
void AirlineServer::script_after(std::string method, std::string path, std::size_t accepted, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[Impl::key(method, path)].after.emplace_back(accepted, std::move(reply));
}

FlightLog AirlineServer::flight_log(const std::string& pirep_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->flight_logs.find(pirep_id);
  return it == impl_->flight_logs.end() ? FlightLog{} : it->second;
}

// Delivered in the next answered report batch for this PIREP id.
void AirlineServer::queue_uplink(const std::string& pirep_id, Json uplink) {
  std::lock_guard lock(impl_->mutex);
  impl_->uplinks_due[pirep_id].push_back(std::move(uplink));
}

// Replaces, rather than adds to, any count still pending.
void AirlineServer::lose_report_answers(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers_to_lose = count;
}

std::vector<Json> AirlineServer::presence_reports() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->presence_reports;
}

void AirlineServer::set_presence_ack(Json ack) {
  std::lock_guard lock(impl_->mutex);
  impl_->presence_ack = std::move(ack);
}

void AirlineServer::set_report_state(const std::string& pirep_id, std::string state) {
  std::lock_guard lock(impl_->mutex);
  impl_->report_states[pirep_id] = std::move(state);
}

// Replaces any earlier fixed reply for the route.
void AirlineServer::script_always(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[Impl::key(method, path)].always = std::move(reply);
}

// Returns the reference without taking `mutex`.
CrewSessions& AirlineServer::crew_sessions() { return impl_->crew; }

// Replaces any earlier handler for the route.
void AirlineServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[Impl::key(method, path)].handler = std::move(handler);
}

// Clears the one-shot and fixed replies of every route; holds, after-scripts and handlers stay.
void AirlineServer::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [k, route] : impl_->routes) {
    route.once.clear();
    route.always.reset();
  }
}

// Returns a refresh token tied to no account, so refreshing it yields tokens for the default
// pilot.
std::string AirlineServer::issue_refresh_token() {
  std::lock_guard lock(impl_->mutex);
  std::string t = "rt-" + random_hex(16);
  impl_->refresh_tokens.insert(t);
  return t;
}

// Registers `pilot` as an account under its "id" and names it for the crew service under the same
// "account:<id>" identity that `api` uses. It returns a refresh token tied to that account.
std::string AirlineServer::issue_refresh_token_for(Json pilot) {
  std::lock_guard lock(impl_->mutex);
  const std::string id = pilot.value("id", "");
  std::optional<std::int64_t> number;
  const std::string pilot_id = pilot.value("pilotId", "");
  const auto digits = pilot_id.find_first_of("0123456789");
  // The number is read from the first digit onward, e.g. "TVR1001" → 1001. A pilotId without
  // digits gives no number.
  if (digits != std::string::npos) number = std::stoll(pilot_id.substr(digits));
  impl_->crew.name_pilot("account:" + id, pilot.value("name", ""), number);
  impl_->accounts[id] = std::move(pilot);
  std::string t = "rt-" + random_hex(16);
  impl_->refresh_tokens.insert(t);
  impl_->token_account[t] = id;
  return t;
}

// The token is tied to no account, so it speaks for the default pilot.
std::string AirlineServer::issue_access_token() {
  std::lock_guard lock(impl_->mutex);
  std::string t = "at-" + random_hex(16);
  impl_->access_tokens.insert(t);
  return t;
}

void AirlineServer::revoke_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  // Every access token stops working, whether tied to an account or not; refresh tokens still
  // work.
  impl_->access_tokens.clear();
}

void AirlineServer::revoke_refresh_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_tokens.clear();
}

bool AirlineServer::refresh_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_tokens.count(token) != 0;
}

void AirlineServer::set_token_options(TokenOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_options = options;
}

// Runs the same checks and issues the same codes as the HTTP endpoint, so tests can drive the
// login without a browser.
std::string AirlineServer::authorize(const std::string& authorize_url) {
  return impl_->authorize(authorize_url);
}

void AirlineServer::set_pilot(Json pilot) {
  std::lock_guard lock(impl_->mutex);
  // Changes only the default pilot; accounts stay as they were registered.
  impl_->pilot = std::move(pilot);
}
void AirlineServer::set_bids(Json bids) {
  std::lock_guard lock(impl_->mutex);
  impl_->bids = std::move(bids);
}
void AirlineServer::set_fleet(Json fleet) {
  std::lock_guard lock(impl_->mutex);
  // The bids keep the aircraft they were built with.
  impl_->fleet = std::move(fleet);
}
void AirlineServer::set_ofp(std::optional<Json> ofp) {
  std::lock_guard lock(impl_->mutex);
  impl_->ofp = std::move(ofp);
}
void AirlineServer::set_live_map(Json live_map) {
  std::lock_guard lock(impl_->mutex);
  impl_->live_map = std::move(live_map);
}
void AirlineServer::set_public_live_map(Json live_map) {
  std::lock_guard lock(impl_->mutex);
  impl_->public_live_map = std::move(live_map);
}
void AirlineServer::set_finance(Json finance) {
  std::lock_guard lock(impl_->mutex);
  impl_->finance = std::move(finance);
  // From now on, accepted completions no longer book pay, so the record stays as set.
  impl_->finance_books = false;
}
void AirlineServer::set_client_status(Json status) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_status = std::move(status);
}
void AirlineServer::set_release(std::optional<Json> release) {
  std::lock_guard lock(impl_->mutex);
  impl_->release = std::move(release);
}
// Registers bytes under /api/client/files/<name> and returns the full download address. A second
// file of the same name replaces the first.
std::string AirlineServer::serve_file(const std::string& name, std::string bytes) {
  std::string path = "/api/client/files/" + name;
  std::lock_guard lock(impl_->mutex);
  impl_->downloads[path] = std::move(bytes);
  return base_url() + path;
}
Json AirlineServer::pilot() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pilot;
}

}  // namespace tre::fake

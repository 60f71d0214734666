#include "crew/api.hpp"

#include <utility>

namespace tre::crew {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

using api::Method;

template <class T, class Read>
rt::Task<ApiResult<T>> call(const CrewApi& a, Method method, std::string path, api::Pairs query,
                            std::optional<Json> body, Read read) {
  co_return co_await api::api_request_async<T>(a.client, *a.rt, method, std::move(path),
                                               std::move(query), std::move(body), read);
}

}  // namespace

std::string escape_session_id(std::string_view id) {
  std::string out;
  if (id == "." || id == "..") {
    for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  for (unsigned char c : id) {
    if (kept(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string session_path(std::string_view id, std::string_view tail) {
  std::string path = "/crew/sessions/" + escape_session_id(id);
  path += tail;
  return path;
}

bool is_session_gone(const ApiCallError& error) {
  return error.kind == ApiCallError::Kind::Message && error.status == 404;
}

std::string session_error_text(const ApiCallError& error) {
  if (is_session_gone(error)) return std::string(sentence::kSessionGone);
  return api::api_error_text(error);
}

// Every argument of the call is built in a named variable first: a temporary with a destructor
// inside a co_await expression is destroyed twice by g++ 12.
rt::Task<ApiResult<CrewSessionView>> CrewApi::create(std::string aircraft_title, std::string profile_name,
                                                     std::optional<std::string> pirep_id,
                                                     std::vector<std::int64_t> invite_pilot_numbers) const {
  std::optional<Json> body = create_body(aircraft_title, profile_name, pirep_id, invite_pilot_numbers);
  api::Pairs query;
  std::string path = "/crew/sessions";
  co_return co_await call<CrewSessionView>(*this, Method::Post, std::move(path), std::move(query), std::move(body),
                                           read_session_view);
}

rt::Task<ApiResult<CrewMine>> CrewApi::mine() const {
  api::Pairs query;
  std::string path = "/crew/sessions/mine";
  co_return co_await call<CrewMine>(*this, Method::Get, std::move(path), std::move(query), std::nullopt, read_mine);
}

rt::Task<ApiResult<CrewSessionView>> CrewApi::join(std::string code, std::string aircraft_title,
                                                   std::string profile_name) const {
  std::optional<Json> body = join_body(code, aircraft_title, profile_name);
  api::Pairs query;
  std::string path = "/crew/sessions/join";
  co_return co_await call<CrewSessionView>(*this, Method::Post, std::move(path), std::move(query), std::move(body),
                                           read_session_view);
}

rt::Task<ApiResult<CrewSessionView>> CrewApi::session(std::string id) const {
  api::Pairs query;
  std::string path = session_path(id);
  co_return co_await call<CrewSessionView>(*this, Method::Get, std::move(path), std::move(query), std::nullopt,
                                           read_session_view);
}

rt::Task<ApiResult<CrewIceServers>> CrewApi::ice_servers(std::string id) const {
  api::Pairs query;
  std::string path = session_path(id, "/ice");
  co_return co_await call<CrewIceServers>(*this, Method::Get, std::move(path), std::move(query), std::nullopt,
                                          read_ice_servers);
}

rt::Task<ApiResult<Json>> CrewApi::post_signal(std::string id, std::uint32_t to, CrewSignalKind kind,
                                               std::string payload) const {
  std::optional<Json> body = signal_body(to, kind, payload);
  api::Pairs query;
  std::string path = session_path(id, "/signals");
  co_return co_await call<Json>(*this, Method::Post, std::move(path), std::move(query), std::move(body), read_any);
}

rt::Task<ApiResult<CrewSignals>> CrewApi::signals(std::string id, std::int64_t after) const {
  api::Pairs query{{"after", std::to_string(after)}};
  std::string path = session_path(id, "/signals");
  co_return co_await call<CrewSignals>(*this, Method::Get, std::move(path), std::move(query), std::nullopt,
                                       read_signals);
}

rt::Task<ApiResult<CrewSessionView>> CrewApi::transfer(std::string id, std::uint32_t to) const {
  std::optional<Json> body = transfer_body(to);
  api::Pairs query;
  std::string path = session_path(id, "/transfer");
  co_return co_await call<CrewSessionView>(*this, Method::Post, std::move(path), std::move(query), std::move(body),
                                           read_session_view);
}

rt::Task<ApiResult<CrewSessionView>> CrewApi::seat(std::string id, std::uint32_t peer_id, CrewSeat seat) const {
  std::optional<Json> body = seat_body(peer_id, seat);
  api::Pairs query;
  std::string path = session_path(id, "/seat");
  co_return co_await call<CrewSessionView>(*this, Method::Post, std::move(path), std::move(query), std::move(body),
                                           read_session_view);
}

rt::Task<ApiResult<CrewSessionView>> CrewApi::pirep(std::string id, std::string pirep_id) const {
  std::optional<Json> body = pirep_body(pirep_id);
  api::Pairs query;
  std::string path = session_path(id, "/pirep");
  co_return co_await call<CrewSessionView>(*this, Method::Post, std::move(path), std::move(query), std::move(body),
                                           read_session_view);
}

rt::Task<ApiResult<Json>> CrewApi::report_relayed(std::string id) const {
  std::optional<Json> body = link_body();
  api::Pairs query;
  std::string path = session_path(id, "/link");
  co_return co_await call<Json>(*this, Method::Post, std::move(path), std::move(query), std::move(body), read_any);
}

rt::Task<ApiResult<Json>> CrewApi::leave(std::string id) const {
  std::optional<Json> body = leave_body();
  api::Pairs query;
  std::string path = session_path(id, "/leave");
  co_return co_await call<Json>(*this, Method::Post, std::move(path), std::move(query), std::move(body), read_any);
}

}  // namespace tre::crew

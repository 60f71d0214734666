#pragma once
// The twelve crew-session calls of the airline's web API, awaited from tasks through
// api_request_async (bearer token, one refresh and repeat after a 401, strict reading of the answer).
// Each gives the endpoint's record or the ApiCallError whose text the pilot sees. What a caller
// does with a failure is its own business; the helpers below hold the rules the crew tasks share.
//
// Heavy header (pulls in the runtime); include it only where tasks run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_task.hpp"
#include "core/interval.hpp"
#include "crew/records.hpp"

namespace tre::crew {

using api::ApiCallError;
using api::ApiResult;

namespace sentence {
inline constexpr std::string_view kSessionGone = "The crew session is no longer open.";
}

// A session id as one path segment: ASCII letters and digits and "*-._" kept, a space as "+",
// every other byte as "%XX" (upper-case hex), the service's own escaping. An id of "." or ".."
// is escaped whole so that it cannot climb the path.
std::string escape_session_id(std::string_view id);
// "/crew/sessions/{escaped id}" followed by `tail` ("/ice", "/signals", ...; may be empty).
std::string session_path(std::string_view id, std::string_view tail = {});

// A 404 answer: on a session's own resource it means the session is gone.
bool is_session_gone(const ApiCallError& error);
// The pilot's sentence for a failed call on a session's resource: the gone sentence for a 404,
// otherwise the call's own sentence.
std::string session_error_text(const ApiCallError& error);

// What the service's crew calls need: the shell's web-API client and the task runtime.
struct CrewApi {
  api::ApiClient client;
  rt::Runtime* rt = nullptr;

  // 1. POST /crew/sessions
  rt::Task<ApiResult<CrewSessionView>> create(std::string aircraft_title, std::string profile_name,
                                              std::optional<std::string> pirep_id,
                                              std::vector<std::int64_t> invite_pilot_numbers) const;
  // 2. GET /crew/sessions/mine
  rt::Task<ApiResult<CrewMine>> mine() const;
  // 3. POST /crew/sessions/join; `code` is posted as given (see normalise_join_code).
  rt::Task<ApiResult<CrewSessionView>> join(std::string code, std::string aircraft_title,
                                            std::string profile_name) const;
  // 4. GET /crew/sessions/{id}
  rt::Task<ApiResult<CrewSessionView>> session(std::string id) const;
  // 5. GET /crew/sessions/{id}/ice
  rt::Task<ApiResult<CrewIceServers>> ice_servers(std::string id) const;
  // 6. POST /crew/sessions/{id}/signals; one attempt (see with_retries).
  rt::Task<ApiResult<Json>> post_signal(std::string id, std::uint32_t to, CrewSignalKind kind,
                                        std::string payload) const;
  // 7. GET /crew/sessions/{id}/signals?after=cursor
  rt::Task<ApiResult<CrewSignals>> signals(std::string id, std::int64_t after) const;
  // 8. POST /crew/sessions/{id}/transfer (the answer is read, then dropped)
  rt::Task<ApiResult<CrewSessionView>> transfer(std::string id, std::uint32_t to) const;
  // 9. POST /crew/sessions/{id}/seat (the answer is read, then dropped)
  rt::Task<ApiResult<CrewSessionView>> seat(std::string id, std::uint32_t peer_id, CrewSeat seat) const;
  // 10. POST /crew/sessions/{id}/pirep
  rt::Task<ApiResult<CrewSessionView>> pirep(std::string id, std::string pirep_id) const;
  // 11. POST /crew/sessions/{id}/link
  rt::Task<ApiResult<Json>> report_relayed(std::string id) const;
  // 12. POST /crew/sessions/{id}/leave
  rt::Task<ApiResult<Json>> leave(std::string id) const;
};

// How often a crew call is tried when its failures may pass (no connection, 408, 429, 500 and
// above): up to `attempts` tries, `spacing` apart on `timers`.
struct RetryPlan {
  int attempts = 3;
  std::chrono::milliseconds spacing{500};
};

// Runs `call` (a callable giving a Task<ApiResult<T>>) until it succeeds, fails for good, or the
// plan's attempts are spent; the last outcome. A stop request ends the spacing wait and the
// outcome so far stands.
template <class T, class Call>
rt::Task<ApiResult<T>> with_retries(rt::Timers& timers, RetryPlan plan, Call call,
                                    const rt::StopSignal* stop = nullptr) {
  for (int attempt = 1;; ++attempt) {
    ApiResult<T> outcome = co_await call();
    if (outcome || !api::is_retryable_api_error(outcome.error()) || attempt >= plan.attempts) {
      co_return outcome;
    }
    bool slept = co_await timers.sleep_for(plan.spacing, stop);
    if (!slept) co_return outcome;
  }
}

}  // namespace tre::crew

#pragma once
// The fake airline and any number of signed-in stations calling it, each with its own sign-in (so
// the service tells them apart), sharing one HTTP client and one task runtime.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/api_task.hpp"
#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "core/interval.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "crew/api.hpp"
#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/crew_sessions.hpp"
#include "net/http.hpp"

namespace tre::crew::testing {

// Time that jumps straight to every deadline a task waits for, noting each wait: for rules that
// only count or space attempts.
class SkipTimers final : public rt::Timers {
 public:
  rt::SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::vector<rt::SteadyDuration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 protected:
  void arm(rt::SteadyTime deadline, const std::shared_ptr<rt::detail::Resumer>& r,
           const rt::asio::any_io_executor&) override {
    {
      std::lock_guard lock(mutex_);
      if (deadline > now_) {
        waits_.push_back(deadline - now_);
        now_ = deadline;
      }
    }
    r->resume(static_cast<int>(rt::WaitEnd::Elapsed));
  }

 private:
  mutable std::mutex mutex_;
  rt::SteadyTime now_ = rt::SteadyTime{} + std::chrono::hours(1);
  std::vector<rt::SteadyDuration> waits_;
};

inline std::string api_path(const std::string& sub) { return "/api/acars/v1" + sub; }

struct Airline {
  Airline() : http(std::make_shared<net::HttpClient>(runtime)) {}
  // Every task of the test ends before the runtime goes (a request still waiting ends with a
  // failure): one left parked would be freed, or resumed, with no io_context under it. A test
  // that leaves a session running fails here.
  ~Airline() {
    http->close();
    if (!runtime.drain(std::chrono::seconds(30))) {
      ADD_FAILURE() << "a task was still running at the end of the test (a crew session not left?)";
    }
  }
  Airline(const Airline&) = delete;
  Airline& operator=(const Airline&) = delete;

  // A station signed in as its own pilot; the service knows it by `name` and `number`.
  api::ApiClient sign_in(std::string name, std::optional<std::int64_t> number = std::nullopt) {
    auto store = std::make_shared<api::MemoryCredentialStore>();
    auto clock = std::make_shared<FakeClock>();
    auto auth = std::make_shared<api::AuthClient>(
        api::AuthOptions{server.base_url(), http, store, "org.trelonvorurura.acars", clock});
    (void)store->write("org.trelonvorurura.acars", auth->credential_account(), server.issue_refresh_token());
    auto token = rt::block_on(runtime, api::access_token_async(*auth, runtime));
    if (token) server.crew_sessions().name_pilot(*token, std::move(name), number);
    keep.push_back(store);
    return api::ApiClient::for_auth(auth);
  }

  CrewApi crew_api(api::ApiClient client) { return CrewApi{std::move(client), &runtime}; }

  rt::Runtime runtime{2, 2};
  fake::AirlineServer server;
  std::shared_ptr<net::HttpClient> http;
  std::vector<std::shared_ptr<api::MemoryCredentialStore>> keep;
};

}  // namespace tre::crew::testing

#pragma once
// One signed-in client against the fake airline: the fake service, the shared HTTP client (trusting
// the test CA), an in-memory credential store, a clock moved by hand, the sign-in store and the API
// client, plus a record of every "auth-changed" emitted.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "core/time.hpp"
#include "fakes/airline/airline_server.hpp"
#include "net/http.hpp"

namespace tre::api::testing {

inline constexpr const char* kService = "org.trelonvorurura.acars";

struct Client {
  // `wrap`, when given, puts a store of the test's own in front of the in-memory one.
  using WrapStore = std::function<std::shared_ptr<CredentialStore>(std::shared_ptr<MemoryCredentialStore>)>;

  explicit Client(bool tls = false, const WrapStore& wrap = {}) : server(fake::ServerOptions{tls}) {
    net::HttpOptions options;
    if (tls) options.extra_ca_file = server.ca_file();
    http = std::make_shared<net::HttpClient>(options);
    clock = std::make_shared<FakeClock>();
    store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CredentialStore> used = store;
    if (wrap) used = wrap(store);
    auth = std::make_shared<AuthClient>(AuthOptions{server.base_url(), http, used, kService, clock});
    auth->set_auth_changed_listener([this](const AuthChanged& c) {
      std::lock_guard lock(mutex);
      events.push_back(c);
    });
    api = ApiClient::for_auth(auth);
  }

  // As if an earlier run had signed in: a valid refresh token in the credential store.
  std::string sign_in_earlier() {
    std::string token = server.issue_refresh_token();
    (void)store->write(kService, auth->credential_account(), token);
    return token;
  }

  std::optional<std::string> stored() const {
    return store->peek(kService, auth->credential_account());
  }

  std::vector<AuthChanged> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::size_t token_posts() const { return server.count("POST", "/api/auth/oauth2/token"); }

  fake::AirlineServer server;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<MemoryCredentialStore> store;
  std::shared_ptr<AuthClient> auth;
  ApiClient api;
  std::mutex mutex;
  std::vector<AuthChanged> events;
};

inline std::string api_path(const std::string& sub) { return "/api/acars/v1" + sub; }

}  // namespace tre::api::testing

// Runs against a real GNOME Keyring on a private session bus (see run_with_keyring.sh): the stored
// sign-in survives a new store object, is found by service and account, and goes on sign-out.

#include <gtest/gtest.h>

#include <memory>

#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "core/time.hpp"
#include "fakes/airline/airline_server.hpp"
#include "net/http.hpp"

namespace tre::api {
namespace {

// A service name of its own, distinct from the fixture's, so that this test's keyring entries stay
// apart from those written under the program's name.
constexpr const char* kService = "org.trelonvorurura.acars.test";

TEST(SecretServiceKeyring, StoreReadReplaceDelete) {
  auto store = make_secret_service_store();
  // Clears anything an earlier run left behind, and succeeds even when there is nothing to remove.
  // `read` returns a result holding an optional, so `*` unwraps the call's success and `nullopt`
  // means the entry is absent.
  ASSERT_TRUE(store->remove(kService, "refresh-token@example.org"));
  EXPECT_EQ(*store->read(kService, "refresh-token@example.org"), std::nullopt);
  ASSERT_TRUE(store->write(kService, "refresh-token@example.org", "first"));
  // A second write to the same service and account replaces the value rather than adding one
  // beside it.
  ASSERT_TRUE(store->write(kService, "refresh-token@example.org", "second ü"));
  ASSERT_TRUE(store->write(kService, "refresh-token@other.org", "other"));
  // A fresh store object reads the value, so it lives in the keyring and not in the first object.
  EXPECT_EQ(*make_secret_service_store()->read(kService, "refresh-token@example.org"), "second ü");
  // Entries are found by service and account together: the same account under another service is
  // absent.
  EXPECT_EQ(*store->read("another.service", "refresh-token@example.org"), std::nullopt);
  ASSERT_TRUE(store->remove(kService, "refresh-token@example.org"));
  EXPECT_EQ(*store->read(kService, "refresh-token@example.org"), std::nullopt);
  // Removing one account leaves the other account's entry in place.
  EXPECT_EQ(*store->read(kService, "refresh-token@other.org"), "other");
  ASSERT_TRUE(store->remove(kService, "refresh-token@other.org"));
}

TEST(SecretServiceKeyring, SignInSurvivesARestart) {
  fake::AirlineServer server;
  auto http = std::make_shared<net::HttpClient>(net::HttpOptions{});
  auto clock = std::make_shared<FakeClock>();
  {
    // The inner scope destroys this client before the next one is made, which stands for the
    // program exiting.
    AuthClient auth(AuthOptions{server.base_url(), http, make_secret_service_store(), kService, clock});
    ASSERT_EQ(auth.complete_sign_in(server.authorize(auth.build_authorize_url())),
              (AuthChanged{true, std::nullopt}));
  }
  // A new client with a new store object sees only what the keyring kept.
  AuthClient restarted(AuthOptions{server.base_url(), http, make_secret_service_store(), kService, clock});
  auto stored = restarted.load_refresh_token();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(server.refresh_token_valid(*stored));
  // An access token is obtained with nothing but the refresh token found in the keyring.
  EXPECT_TRUE(restarted.access_token());
  // Clearing the tokens also removes the keyring entry, so a later load finds nothing.
  restarted.clear_tokens();
  EXPECT_FALSE(restarted.load_refresh_token());
}

}  // namespace
}  // namespace tre::api

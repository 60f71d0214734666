/*
 * Tests credential storage from both sides: the in-memory store's round trip and its fault
 * switches, an empty stored secret counting as no sign-in, and a Secret Service store with no
 * session bus. In that last case, every call fails, so a finished sign-in reports the keychain
 * sentence and leaves nothing stored.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/credential_store.hpp"
#include "fixture.hpp"

namespace tre::api {
namespace {

TEST(MemoryCredentialStore, RoundTripAndFailures) {
  MemoryCredentialStore store;
  // read returns a result holding an optional: dereferencing it gives nullopt for a missing entry,
  // while the result itself tests false only when the store fails.
  EXPECT_EQ(*store.read("svc", "acct"), std::nullopt);
  ASSERT_TRUE(store.write("svc", "acct", "secret"));
  ASSERT_TRUE(store.write("svc", "acct", "replaced"));
  EXPECT_EQ(*store.read("svc", "acct"), "replaced");
  EXPECT_EQ(*store.read("svc", "other"), std::nullopt);
  EXPECT_TRUE(store.remove("svc", "acct"));
  EXPECT_TRUE(store.remove("svc", "acct"));  // a missing entry is no error
  // set_fail_writes fails writes alone; set_unavailable then fails reads and removals as well.
  store.set_fail_writes(true);
  EXPECT_FALSE(store.write("svc", "acct", "x"));
  store.set_unavailable(true);
  EXPECT_FALSE(store.read("svc", "acct"));
  EXPECT_FALSE(store.remove("svc", "acct"));
}

TEST(MemoryCredentialStore, EmptySecretIsNoSignIn) {
  testing::Client c;
  (void)c.store->write(testing::kService, c.auth->credential_account(), "");
  EXPECT_FALSE(c.auth->load_refresh_token());
}

// Without a Secret Service (no session bus here) every call fails, a sign-in ends with the
// keychain sentence, and nothing counts as stored.
TEST(SecretServiceStore, WithoutASecretServiceSignInGivesTheKeychainSentence) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trelon-test-bus", 1);
  ::unsetenv("DISPLAY");
  auto store = make_secret_service_store();
  EXPECT_FALSE(store->read("svc", "acct"));
  EXPECT_FALSE(store->write("svc", "acct", "secret"));
  EXPECT_FALSE(store->remove("svc", "acct"));

  fake::AirlineServer server;
  auto http = std::make_shared<net::HttpClient>(net::HttpOptions{});
  auto clock = std::make_shared<FakeClock>();
  AuthClient auth(AuthOptions{server.base_url(), http, store, testing::kService, clock});
  // The server accepts the code exchange, but saving the refresh token fails, so the outcome is
  // signed out with the keychain sentence.
  EXPECT_EQ(auth.complete_sign_in(server.authorize(auth.build_authorize_url())),
            (AuthChanged{false, "Could not save your sign-in to the system keychain."}));
  EXPECT_FALSE(auth.load_refresh_token());
  EXPECT_FALSE(auth.token_time_left());
  auth.clear_tokens();  // a failing delete is ignored
}

}  // namespace
}  // namespace tre::api

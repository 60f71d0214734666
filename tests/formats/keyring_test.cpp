// docs/formats/keyring.md: the item's schema, service, account and label are the ones the sign-in
// store gives the Secret Service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/auth_client.hpp"
#include "api/credential_store.hpp"
#include "core/version.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

constexpr const char* kKeyringPage = "keyring.md";

std::string account_for(const std::string& base_url) {
  api::AuthOptions options;
  options.base_url = base_url;
  return api::AuthClient(std::move(options)).credential_account();
}

TEST(KeyringPage, Item) {
  const std::string account = account_for("https://trelonvorurura.com");
  const std::string item = "schema=" + api::credential_schema_name() + "\nservice=" + application_id() +
                           "\naccount=" + account + "\nlabel=" + api::credential_item_label(account) + "\n";
  EXPECT_EQ(item, format_example(kKeyringPage, "item"));
  EXPECT_EQ("account=" + account_for("http://LocalHost:8080/") + "\n", format_example(kKeyringPage, "local-account"));
}

}  // namespace
}  // namespace tre::testing

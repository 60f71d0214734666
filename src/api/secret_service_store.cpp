// The credential store on the Secret Service through libsecret. Each entry is an item of the
// default collection carrying the attributes "service" and "account"; the secret is the token text.

#include <libsecret/secret.h>

#include "api/credential_store.hpp"
#include "core/version.hpp"

namespace tre::api {

namespace {

// The schema and its name are built once, on first call, and both are static, so the name pointer
// held by the schema stays valid for the program's life; the entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
  static const std::string name = credential_schema_name();
  static const SecretSchema s = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The GError's own text stays out of the sentence: it may name D-Bus internals the pilot cannot act on.
Error keyring_error(GError* error) {
  // The error is freed in every case, so callers hand it over and must not use it afterwards; a
  // null error is accepted for a call that failed without setting one.
  if (error != nullptr) g_error_free(error);
  return Error("The system keychain is not available.");
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override {
    GError* error = nullptr;
    // A null secret with no error means no item matches both attributes, which `read` reports as
    // an empty optional rather than a failure.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                service.c_str(), "account", account.c_str(),
                                                nullptr);
    if (error != nullptr) return keyring_error(error);
    if (secret == nullptr) return std::optional<std::string>{};
    // The text is copied out first because the buffer from libsecret must be released with
    // `secret_password_free`.
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = credential_item_label(account);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    // A false result without a GError is also reported as the keychain being unavailable.
    if (error != nullptr || !ok) return keyring_error(error);
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // Only a set GError counts as failure, so removing an entry that does not exist succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error != nullptr) return keyring_error(error);
    return {};
  }
};

}  // namespace

// The application id with ".Credential" appended, so the entries are kept apart from other
// programs' items.
std::string credential_schema_name() { return std::string(application_id()) + ".Credential"; }

std::string credential_item_label(std::string_view account) {
  return "Trelon ACARS sign-in (" + std::string(account) + ")";
}

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tre::api

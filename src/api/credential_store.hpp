#pragma once
// Where the refresh token lives between runs: one secret per (service, account) in the desktop's
// credential store. The Secret Service (libsecret) form is the real one; MemoryCredentialStore is
// for tests and can be told to fail.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tre::api {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, none when there is no entry; an error when the store cannot be reached.
  virtual Result<std::optional<std::string>> read(const std::string& service,
                                                  const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
  // Deletes the entry; a missing entry is not an error.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// How an entry lies in the Secret Service: an item of the default collection under the schema
// "{application id}.Credential", with the string attributes "service" and "account", and a label
// for the keyring's own window naming the account.
std::string credential_schema_name();
std::string credential_item_label(std::string_view account);

// The desktop's Secret Service over D-Bus (GNOME Keyring, KWallet's bridge, KeePassXC ...). Calls
// block briefly; without a session bus or a Secret Service every call fails.
std::shared_ptr<CredentialStore> make_secret_service_store();

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  // Every call fails, as without a credential store.
  void set_unavailable(bool unavailable);
  // Only writes fail.
  void set_fail_writes(bool fail);
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool unavailable_ = false;
  bool fail_writes_ = false;
};

}  // namespace tre::api

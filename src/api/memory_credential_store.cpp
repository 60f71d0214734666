#include "api/credential_store.hpp"

namespace tre::api {

namespace {
Error store_error() { return Error("The credential store is not available."); }
}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& service,
                                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return store_error();
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& account,
                                    const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_ || fail_writes_) return store_error();
  entries_[{service, account}] = secret;
  return {};
}

Status MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return store_error();
  entries_.erase({service, account});
  return {};
}

void MemoryCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void MemoryCredentialStore::set_fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

std::optional<std::string> MemoryCredentialStore::peek(const std::string& service,
                                                       const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tre::api

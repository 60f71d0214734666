// The client's credential-store thread: every keyring call runs here, one at a time and in the
// order queued, with no lock held across it; see auth_client.hpp for why.
#include "api/auth_client.hpp"

namespace tre::api {

void AuthClient::store_loop() {
  std::unique_lock lock(store_mutex_);
  for (;;) {
    store_wake_.wait(lock, [&] { return store_stopping_ || !store_jobs_.empty(); });
    // Jobs still queued at the end run all the same: a sign-out's deletion must reach the store.
    if (store_jobs_.empty()) return;
    auto [job, queued] = std::move(store_jobs_.front());
    store_jobs_.pop_front();
    store_busy_ = true;
    lock.unlock();
    job(queued);
    lock.lock();
    store_busy_ = false;
    if (store_jobs_.empty()) store_idle_.notify_all();
  }
}

void AuthClient::queue_store_job(StoreJob job, JobKind kind) const {
  {
    std::lock_guard lock(store_mutex_);
    queue_store_job_locked(std::move(job), kind);
  }
  store_wake_.notify_one();
}

void AuthClient::queue_store_job_locked(StoreJob job, JobKind kind) const {
  // Read under the queue's lock, which a sign-out holds while it bumps them and queues its
  // deletion: a job queued after a sign-out sees its generation and runs after the deletion.
  Queued queued{generation_.load(), sign_outs_.load()};
  if (kind == JobKind::Write) removals_ahead_ = 0;
  if (kind == JobKind::Removal) {
    ++removals_ahead_;
    job = [this, inner = std::move(job)](const Queued& q) {
      inner(q);
      std::lock_guard done(store_mutex_);
      if (removals_ahead_ > 0) --removals_ahead_;
    };
  }
  store_jobs_.emplace_back(std::move(job), queued);
}

void AuthClient::wait_for_store() {
  std::unique_lock lock(store_mutex_);
  store_idle_.wait(lock, [&] { return store_jobs_.empty() && !store_busy_; });
}

std::optional<std::string> AuthClient::read_stored() const {
  if (!options_.credentials) return std::nullopt;
  auto secret = options_.credentials->read(options_.service_name, account_);
  if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
  return std::move(**secret);
}

void AuthClient::remove_stored() const {
  if (options_.credentials) (void)options_.credentials->remove(options_.service_name, account_);
}

}  // namespace tre::api

#pragma once
// The decisions of a connected session's update loop, apart from its I/O, so that the rates and the
// silence limit are plain functions of time: the link feeds it the WebSocket's frames and its 1 s
// ticks with the monotonic time of each, and publishes when told.

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/xplane/xplane_datarefs.hpp"

namespace tre::sim::xplane {

// At least this long between two published samples, whatever rate X-Plane pushes values at.
inline constexpr double kPublishGapSeconds = 0.095;
// While X-Plane sends no changes, the last values go out again after this long.
inline constexpr double kRepublishSeconds = 0.9;
// X-Plane sends only values that changed, so a paused or parked simulator sends nothing: after
// this long without a frame of X-Plane's own the link pings, and again this long after each ping;
// the pong is a sign of life like any frame.
inline constexpr double kPingAfterSeconds = 10.0;
// A session ends after more than this long without any WebSocket frame, pongs included.
inline constexpr double kSilenceSeconds = 30.0;
// The req_id of the session's one subscription.
inline constexpr std::uint64_t kSubscriptionReqId = 1;

class XplaneUpdates {
 public:
  XplaneUpdates(std::vector<std::pair<std::uint64_t, XplaneField>> fields_by_id, double started_at)
      : fields_by_id_(std::move(fields_by_id)), last_frame_(started_at), last_own_frame_(started_at) {}

  // A frame X-Plane sent of its own (text, binary, ping, close) arrived at `now`.
  void on_frame(double now) { last_frame_ = last_own_frame_ = now; }
  // The pong to one of the link's pings arrived at `now`.
  void on_pong(double now) { last_frame_ = now; }

  // A text message arrived (its frame already counted): stores the values of an update message,
  // and takes X-Plane's answer to the subscription (the first values count as its acceptance).
  // True when a sample is due now (the caller then publishes and calls published(now)).
  bool on_text(std::string_view text, double now);

  enum class Answer { Pending, Accepted, Refused };
  Answer answer() const { return answer_; }
  // X-Plane's refusal, while answer() is Refused.
  const ResultAnswer& refusal() const { return refusal_; }

  enum class Tick { Nothing, Publish, Silent };
  // The 1 s tick: Silent when more than 30 s passed since the last frame, Publish when values are
  // stored and none went out for 0.9 s.
  Tick on_tick(double now) const;

  // Whether to ping at `now`: 10 s without a frame of X-Plane's own and since the last ping.
  bool ping_due(double now) const {
    return now - last_own_frame_ >= kPingAfterSeconds && now - last_ping_ >= kPingAfterSeconds;
  }
  void pinged(double now) { last_ping_ = now; }

  void published(double now) { last_publish_ = now; }

  const XplaneValues& values() const { return values_; }
  AircraftIdentity& identity() { return identity_; }

 private:
  std::vector<std::pair<std::uint64_t, XplaneField>> fields_by_id_;  // sorted by id
  XplaneValues values_;
  AircraftIdentity identity_;
  double last_publish_ = -std::numeric_limits<double>::infinity();
  double last_frame_ = 0;
  double last_own_frame_ = 0;
  double last_ping_ = -std::numeric_limits<double>::infinity();
  Answer answer_ = Answer::Pending;
  ResultAnswer refusal_;
};

}  // namespace tre::sim::xplane

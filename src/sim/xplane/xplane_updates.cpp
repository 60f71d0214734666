#include "sim/xplane/xplane_updates.hpp"

namespace tre::sim::xplane {

bool XplaneUpdates::on_text(std::string_view text, double now) {
  const std::string type = apply_message(text, fields_by_id_, values_);
  if (type == "result") {
    // Only the answer to the subscription counts, and only while none came.
    auto answer = read_result(text);
    if (answer && answer->req_id == kSubscriptionReqId && answer_ == Answer::Pending) {
      answer_ = answer->success ? Answer::Accepted : Answer::Refused;
      if (!answer->success) refusal_ = std::move(*answer);
    }
    return false;
  }
  // Foreign or malformed messages change nothing.
  if (type != "dataref_update_values") return false;
  if (answer_ == Answer::Pending) answer_ = Answer::Accepted;
  return now - last_publish_ >= kPublishGapSeconds;
}

XplaneUpdates::Tick XplaneUpdates::on_tick(double now) const {
  if (now - last_frame_ > kSilenceSeconds) return Tick::Silent;
  if (now - last_publish_ >= kRepublishSeconds && !values_.empty()) return Tick::Publish;
  return Tick::Nothing;
}

}  // namespace tre::sim::xplane

#include "sim/xplane/xplane_updates.hpp"

namespace tre::sim::xplane {

bool XplaneUpdates::on_text(std::string_view text, double now) {
  // "result" (X-Plane's answer to the subscription, successful or not) and foreign or malformed
  // messages change nothing.
  if (apply_message(text, fields_by_id_, values_) != "dataref_update_values") return false;
  return now - last_publish_ >= kPublishGapSeconds;
}

XplaneUpdates::Tick XplaneUpdates::on_tick(double now) const {
  if (now - last_frame_ > kSilenceSeconds) return Tick::Silent;
  if (now - last_publish_ >= kRepublishSeconds && !values_.empty()) return Tick::Publish;
  return Tick::Nothing;
}

}  // namespace tre::sim::xplane

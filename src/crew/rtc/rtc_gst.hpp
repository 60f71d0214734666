#pragma once
// The few webrtcbin operations the peer link awaits or queries, kept apart from the link's own
// rules. Only for src/crew/rtc: it pulls in GStreamer.

#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "crew/rtc/rtc_link.hpp"

namespace tre::crew::gst {

// gst_init once per process; false when webrtcbin is not installed.
bool ensure_initialised();

// Creates an offer (or an answer) without options.
rt::Task<std::optional<SessionDescription>> create_description(GstElement* webrtc, bool offer);
// Sets a local (or remote) description; false when webrtcbin refuses it.
rt::Task<bool> set_description(GstElement* webrtc, bool local, SessionDescription d);
// webrtcbin reports no outcome of adding a candidate.
void add_candidate(GstElement* webrtc, const IceCandidate& c);

// Gathers on these local addresses only; false when the ICE agent refuses one.
bool restrict_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses);

// The kind of the selected candidate pair's local candidate, once there is one. Never call it from
// inside a webrtcbin callback.
std::optional<PeerLinkKind> selected_path(GstElement* webrtc);

}  // namespace tre::crew::gst

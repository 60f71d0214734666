// webrtcbin's promise-based operations as awaitable steps, and the selected-path query.

#include "crew/rtc/rtc_gst.hpp"

#include <mutex>

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace tre::crew::gst {

namespace {

using ResumerRef = std::shared_ptr<rt::detail::Resumer>;

void promise_changed(GstPromise*, gpointer data) { (*static_cast<ResumerRef*>(data))->resume(0); }
void drop_resumer(gpointer data) { delete static_cast<ResumerRef*>(data); }

// Emits one promise-taking action and parks the task until webrtcbin answers it (on a thread of
// its own). The caller owns the returned promise.
template <class Emit>
rt::Task<GstPromise*> awaited(Emit emit) {
  GstPromise* promise = nullptr;
  auto start = [&promise, &emit](ResumerRef r) {
    promise = gst_promise_new_with_change_func(promise_changed, new ResumerRef(std::move(r)), drop_resumer);
    emit(promise);
  };
  co_await rt::detail::park(std::move(start));
  co_return promise;
}

// The reply of an answered promise, or null when it was not answered or carries an error.
const GstStructure* good_reply(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) return nullptr;
  return reply;
}

}  // namespace

bool ensure_initialised() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    ok = f != nullptr;
    if (f != nullptr) gst_object_unref(f);
  });
  return ok;
}

rt::Task<std::optional<SessionDescription>> create_description(GstElement* webrtc, bool offer) {
  const char* action = offer ? "create-offer" : "create-answer";
  auto emit = [webrtc, action](GstPromise* p) { g_signal_emit_by_name(webrtc, action, nullptr, p); };
  GstPromise* promise = co_await awaited(emit);
  std::optional<SessionDescription> out;
  if (const GstStructure* reply = good_reply(promise)) {
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc != nullptr && desc->sdp != nullptr) {
      gchar* text = gst_sdp_message_as_text(desc->sdp);
      out = SessionDescription{offer ? "offer" : "answer", text, std::nullopt};
      g_free(text);
    }
    if (desc != nullptr) gst_webrtc_session_description_free(desc);
  }
  gst_promise_unref(promise);
  co_return out;
}

rt::Task<bool> set_description(GstElement* webrtc, bool local, SessionDescription d) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) co_return false;
  // A text that is not SDP at all still parses into an empty message; refuse one without media.
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    co_return false;
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      d.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  const char* action = local ? "set-local-description" : "set-remote-description";
  auto emit = [webrtc, action, desc](GstPromise* p) { g_signal_emit_by_name(webrtc, action, desc, p); };
  GstPromise* promise = co_await awaited(emit);
  // Success is a reply without an error (usually no structure at all).
  bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (ok) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    ok = reply == nullptr || !gst_structure_has_field(reply, "error");
  }
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  co_return ok;
}

void add_candidate(GstElement* webrtc, const IceCandidate& c) {
  guint mline = c.sdp_mline_index.value_or(0);
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, c.candidate.c_str());
}

bool restrict_local_addresses(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GstWebRTCICE* agent = nullptr;
  g_object_get(webrtc, "ice-agent", &agent, nullptr);
  if (agent == nullptr) return false;
  bool ok = true;
  for (const auto& a : addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", a.c_str(), &added);
    ok = ok && added != FALSE;
  }
  gst_object_unref(agent);
  return ok;
}

std::optional<PeerLinkKind> selected_path(GstElement* webrtc) {
  std::optional<PeerLinkKind> out;
  GstWebRTCSCTPTransport* sctp = nullptr;
  GstWebRTCDTLSTransport* dtls = nullptr;
  GstWebRTCICETransport* transport = nullptr;
  GstWebRTCICE* agent = nullptr;
  GstWebRTCICEStream* stream = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, "ice-agent", &agent, nullptr);
  if (sctp != nullptr) g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls != nullptr) g_object_get(dtls, "transport", &transport, nullptr);
  if (transport != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(transport), "stream") != nullptr) {
    g_object_get(transport, "stream", &stream, nullptr);
  }
  if (agent != nullptr && stream != nullptr) {
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote) && local != nullptr &&
        local->type != nullptr) {
      out = std::string_view(local->type) == "relay" ? PeerLinkKind::Relayed : PeerLinkKind::Direct;
    }
    if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
    if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
  }
  for (gpointer p : {static_cast<gpointer>(stream), static_cast<gpointer>(transport), static_cast<gpointer>(dtls),
                     static_cast<gpointer>(sctp), static_cast<gpointer>(agent)}) {
    if (p != nullptr) gst_object_unref(p);
  }
  return out;
}

}  // namespace tre::crew::gst

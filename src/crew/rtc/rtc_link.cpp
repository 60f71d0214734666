// The peer link on GStreamer webrtcbin: creating the peer connection, applying the received
// signals, and the monitor. The data path (channels, pumps, send and close) is rtc_channels.cpp.
//
// webrtcbin's callbacks hold only a weak reference to the link's shared part, so a link that is
// let go is never kept alive by its own peer connection; the peer connection is torn down by the
// link's destructor (or in the background by close).

#include "crew/rtc/rtc_link.hpp"

#include <gst/sdp/sdp.h>
#include <spdlog/spdlog.h>

#include "crew/rtc/rtc_gst.hpp"
#include "crew/rtc/rtc_shared.hpp"

namespace tre::crew {

RtcLink::RtcLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RtcLink::~RtcLink() {
  mark_link_closed(*impl_->shared);
  if (impl_->pipeline != nullptr) {
    stop_pipeline(impl_->pipeline);
    gst_object_unref(impl_->pipeline);
  }
}

std::string RtcLink::local_ufrag() const {
  std::lock_guard lock(impl_->shared->pending_local_mutex);
  return impl_->shared->local_ufrag;
}

// ---- creating the peer connection --------------------------------------------------------------

namespace {

struct BinGlue {
  std::weak_ptr<LinkShared> shared;
};

void drop_bin_glue(gpointer data, GClosure*) { delete static_cast<BinGlue*>(data); }

void on_local_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto s = static_cast<BinGlue*>(data)->shared.lock();
  if (!s || candidate == nullptr || *candidate == '\0') return;
  std::lock_guard lock(s->pending_local_mutex);
  IceCandidate c;
  c.candidate = candidate;
  if (mline < s->local_mids.size()) c.sdp_mid = s->local_mids[mline];
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  if (!s->local_ufrag.empty()) c.username_fragment = s->local_ufrag;
  std::string payload = ice_candidate_json(c);
  if (s->local_description_sent) {
    s->signals->send(OutgoingSignal{LinkSignalKind::Candidate, std::move(payload)});
  } else {
    s->pending_local.push_back(std::move(payload));
  }
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  auto s = static_cast<BinGlue*>(data)->shared.lock();
  if (!s) return;
  GstWebRTCPeerConnectionState state{};
  g_object_get(object, "connection-state", &state, nullptr);
  // Anything after connected: the link is down for good, even if the stack would recover.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    mark_link_closed(*s);
  }
}

void on_peer_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto s = static_cast<BinGlue*>(data)->shared.lock();
  if (s) attach_data_channel(s, channel);
}

void flush_local_candidates(LinkShared& s) {
  std::lock_guard lock(s.pending_local_mutex);
  s.local_description_sent = true;
  for (auto& payload : s.pending_local) {
    s.signals->send(OutgoingSignal{LinkSignalKind::Candidate, std::move(payload)});
  }
  s.pending_local.clear();
}

void remember_local_description(LinkShared& s, const std::string& sdp) {
  std::lock_guard lock(s.pending_local_mutex);
  s.local_ufrag = sdp_ice_ufrag(sdp).value_or("");
  s.local_mids = sdp_mids(sdp);
}

}  // namespace

struct OpenHelper {
  static std::shared_ptr<RtcLink> make(std::unique_ptr<RtcLink::Impl> impl) {
    return std::shared_ptr<RtcLink>(new RtcLink(std::move(impl)));
  }
  static RtcLink::Impl& impl(RtcLink& link) { return *link.impl_; }
};

rt::Task<Result<OpenedLink, SetupError>> open_peer_connection(RtcContext ctx, std::vector<IceServerEntry> servers,
                                                              bool initiator) {
  using R = Result<OpenedLink, SetupError>;
  if (!gst::ensure_initialised()) co_return R(unexpected(SetupError::SetupFailed));
  auto impl = std::make_unique<RtcLink::Impl>();
  impl->ctx = ctx;
  impl->shared = std::make_shared<LinkShared>(ctx);
  auto shared = impl->shared;
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->pipeline == nullptr || impl->webrtc == nullptr) {
    if (impl->webrtc != nullptr) gst_object_unref(impl->webrtc);
    if (impl->pipeline != nullptr) gst_object_unref(impl->pipeline);
    co_return R(unexpected(SetupError::SetupFailed));
  }
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_weak_ref_set(&shared->webrtc, impl->webrtc);
  g_weak_ref_set(&shared->pipeline, impl->pipeline);
  // Nobody reads the pipeline's messages; a flushing bus drops them instead of piling them up.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);

  GstIceServers ice = gst_ice_servers(servers);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (ice.stun) g_object_set(impl->webrtc, "stun-server", ice.stun->c_str(), nullptr);
  for (const auto& turn : ice.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
  }
  if (ctx.relay_only) g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  if (!ctx.local_addresses.empty() && !gst::restrict_local_addresses(impl->webrtc, ctx.local_addresses)) {
    gst_object_unref(impl->pipeline);
    co_return R(unexpected(SetupError::SetupFailed));
  }

  g_signal_connect_data(impl->webrtc, "on-ice-candidate", G_CALLBACK(on_local_candidate), new BinGlue{shared},
                        drop_bin_glue, GConnectFlags{});
  g_signal_connect_data(impl->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                        new BinGlue{shared}, drop_bin_glue, GConnectFlags{});
  g_signal_connect_data(impl->webrtc, "on-data-channel", G_CALLBACK(on_peer_channel), new BinGlue{shared},
                        drop_bin_glue, GConnectFlags{});

  GstElement* webrtc = impl->webrtc;
  auto link = OpenHelper::make(std::move(impl));
  if (gst_element_set_state(OpenHelper::impl(*link).pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    co_return R(unexpected(SetupError::SetupFailed));
  }

  if (initiator) {
    GstStructure* fast_options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                   "max-retransmits", G_TYPE_INT, 0, nullptr);
    GstWebRTCDataChannel* fast = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "fast", fast_options, &fast);
    gst_structure_free(fast_options);
    if (fast == nullptr) co_return R(unexpected(SetupError::SetupFailed));
    attach_data_channel(shared, fast);
    gst_object_unref(fast);
    GstWebRTCDataChannel* reliable = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "reliable", nullptr, &reliable);
    if (reliable == nullptr) co_return R(unexpected(SetupError::SetupFailed));
    attach_data_channel(shared, reliable);
    gst_object_unref(reliable);

    auto offer = co_await gst::create_description(webrtc, true);
    if (!offer) co_return R(unexpected(SetupError::SetupFailed));
    remember_local_description(*shared, offer->sdp);
    bool set = co_await gst::set_description(webrtc, true, *offer);
    if (!set) co_return R(unexpected(SetupError::SetupFailed));
    shared->signals->send(OutgoingSignal{LinkSignalKind::Offer, session_description_json(*offer)});
    flush_local_candidates(*shared);
  }

  rt::spawn(ctx.runtime->executor(), run_link_monitor(link, ctx), "crew-link-monitor");
  co_return OpenedLink{link, shared->events, shared->signals};
}

// ---- applying received signals -----------------------------------------------------------------

namespace {

// A candidate names the ICE user fragment of the description it belongs to; one that names
// another than the peer's current description is from an earlier attempt.
bool candidate_is_stale(const IceCandidate& c, const std::string& remote_ufrag) {
  return c.username_fragment && !remote_ufrag.empty() && *c.username_fragment != remote_ufrag;
}

rt::Task<bool> set_remote(RtcLink::Impl& impl, const SessionDescription& d) {
  bool ok = co_await gst::set_description(impl.webrtc, false, d);
  if (!ok) co_return false;
  std::lock_guard lock(impl.remote_mutex);
  impl.remote_ufrag = sdp_ice_ufrag(d.sdp).value_or("");
  co_return true;
}

// Marks the link described and adds the candidates that came before the description.
void flush_remote_candidates(RtcLink::Impl& impl) {
  impl.remote_description_set.store(true);
  std::vector<IceCandidate> pending;
  std::string ufrag;
  {
    std::lock_guard lock(impl.remote_mutex);
    pending.swap(impl.pending_remote);
    ufrag = impl.remote_ufrag;
  }
  for (const auto& c : pending) {
    if (!candidate_is_stale(c, ufrag)) gst::add_candidate(impl.webrtc, c);
  }
}

}  // namespace

rt::Task<void> RtcLink::answer_offer(std::string payload) {
  auto offer = read_session_description(payload);
  if (!offer || offer->type != "offer") co_return;
  bool set = co_await set_remote(*impl_, *offer);
  if (!set) co_return;
  flush_remote_candidates(*impl_);
  auto answer = co_await gst::create_description(impl_->webrtc, false);
  if (!answer) co_return;
  remember_local_description(*impl_->shared, answer->sdp);
  bool local = co_await gst::set_description(impl_->webrtc, true, *answer);
  if (!local) co_return;
  answer->offer_ufrag = sdp_ice_ufrag(offer->sdp);
  impl_->shared->signals->send(OutgoingSignal{LinkSignalKind::Answer, session_description_json(*answer)});
  flush_local_candidates(*impl_->shared);
}

rt::Task<void> RtcLink::apply_answer(std::string payload) {
  auto answer = read_session_description(payload);
  if (!answer || answer->type != "answer") co_return;
  if (answer->offer_ufrag && *answer->offer_ufrag != local_ufrag()) co_return;  // answers an earlier offer
  bool set = co_await set_remote(*impl_, *answer);
  if (!set) co_return;
  flush_remote_candidates(*impl_);
}

rt::Task<void> RtcLink::add_remote_candidate(std::string payload) {
  auto c = read_ice_candidate(payload);
  if (!c) co_return;
  std::string ufrag;
  {
    std::lock_guard lock(impl_->remote_mutex);
    if (!impl_->remote_description_set.load()) {
      impl_->pending_remote.push_back(std::move(*c));
      co_return;
    }
    ufrag = impl_->remote_ufrag;
  }
  if (candidate_is_stale(*c, ufrag)) co_return;
  gst::add_candidate(impl_->webrtc, *c);
}

// ---- the monitor -------------------------------------------------------------------------------

rt::Task<void> run_link_monitor(std::weak_ptr<RtcLink> weak, RtcContext ctx) {
  using namespace std::chrono;
  rt::Timers& timers = *ctx.timers;
  rt::SteadyTime next_probe = timers.now() + ctx.path_probe;
  for (;;) {
    rt::SteadyTime deadline = next_probe;
    rt::StopSignal closed;
    {
      auto link = weak.lock();
      if (!link) co_return;
      auto& s = *link->impl_->shared;
      if (s.closed.load()) co_return;
      closed = s.closed_signal;
      if (s.open.load()) {
        auto silent_until = rt::SteadyTime(rt::SteadyDuration(s.last_frame_ns.load())) + ctx.silence_limit;
        deadline = std::min(deadline, silent_until);
      }
    }
    bool elapsed = co_await timers.sleep_until(deadline, &closed);
    if (!elapsed) co_return;
    auto link = weak.lock();
    if (!link) co_return;
    auto& impl = *link->impl_;
    auto& s = *impl.shared;
    if (s.closed.load()) co_return;
    rt::SteadyTime now = timers.now();
    if (s.open.load() &&
        now >= rt::SteadyTime(rt::SteadyDuration(s.last_frame_ns.load())) + ctx.silence_limit) {
      spdlog::warn("crew link: nothing heard from the peer for {} s; closing the link",
                   duration_cast<seconds>(ctx.silence_limit).count());
      link->close();
      co_return;
    }
    if (now < next_probe) continue;
    next_probe = now + ctx.path_probe;
    if (!s.open.load()) continue;
    if (auto kind = gst::selected_path(impl.webrtc)) {
      {
        std::lock_guard lock(s.kind_mutex);
        s.kind = *kind;
      }
      next_probe += ctx.path_known_extra;
    }
  }
}

}  // namespace tre::crew

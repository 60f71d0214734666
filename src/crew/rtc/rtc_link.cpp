// The peer link on GStreamer webrtcbin.
//
// webrtcbin's callbacks hold only a weak reference to the link's shared part, so a link that is
// let go is never kept alive by its own peer connection; the peer connection is torn down by the
// link's destructor (or in the background by close).

#include "crew/rtc/rtc_link.hpp"

#include <atomic>
#include <mutex>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <spdlog/spdlog.h>

#include "crew/rtc/rtc_gst.hpp"

namespace tre::crew {

using Bytes = std::vector<std::uint8_t>;
using ByteQueue = rt::UnboundedChannel<Bytes>;

struct LinkShared {
  LinkEvents events = rt::UnboundedChannel<LinkEvent>::make();
  std::shared_ptr<LinkSignals> signals = LinkSignals::make();

  std::mutex slots_mutex;
  std::shared_ptr<ByteQueue> queues[2];
  GstWebRTCDataChannel* channels[2] = {nullptr, nullptr};  // owned references

  std::mutex pending_local_mutex;
  std::vector<std::string> pending_local;
  bool local_description_sent = false;
  // Of this station's own description, for the candidates it gathers.
  std::string local_ufrag;
  std::vector<std::string> local_mids;

  std::atomic<bool> fast_open{false};
  std::atomic<bool> reliable_open{false};
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};

  mutable std::mutex kind_mutex;
  PeerLinkKind kind = PeerLinkKind::Unknown;

  // When the last message arrived (steady nanoseconds of the context's timers).
  std::atomic<std::int64_t> last_frame_ns{0};
  rt::StopSignal closed_signal;
  // Rung whenever one of the link's channels reports closed.
  rt::WakeSignal channel_closed;
  RtcContext ctx;

  explicit LinkShared(RtcContext c) : ctx(c) {}
  ~LinkShared() {
    // Ends the pumps and the signal forwarder; the runtime's reader sees the stream end.
    for (auto& q : queues) {
      if (q) q->close();
    }
    for (auto* ch : channels) {
      if (ch != nullptr) gst_object_unref(ch);
    }
    signals->close();
    events->close();
  }

  void touch() { last_frame_ns.store(ctx.timers->now().time_since_epoch().count()); }
};

namespace {

void mark_link_closed(LinkShared& s) {
  if (s.closed.exchange(true)) return;
  s.events->send(LinkEvent::closed());
  s.closed_signal.request_stop();
}

void channel_opened(LinkShared& s, std::uint8_t index) {
  (index == 0 ? s.fast_open : s.reliable_open).store(true);
  if (!s.fast_open.load() || !s.reliable_open.load()) return;
  if (s.open.exchange(true)) return;
  s.touch();
  s.events->send(LinkEvent::open());
}

void frame_received(LinkShared& s, std::uint8_t index, const std::uint8_t* data, std::size_t size) {
  s.touch();
  s.events->send(LinkEvent::frame(Bytes(data, data + size), index));
}

// What a data channel's handlers hold.
struct ChannelGlue {
  std::weak_ptr<LinkShared> shared;
  std::uint8_t index;
};

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* glue = static_cast<ChannelGlue*>(data);
  if (auto s = glue->shared.lock()) channel_opened(*s, glue->index);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* glue = static_cast<ChannelGlue*>(data);
  if (auto s = glue->shared.lock()) {
    mark_link_closed(*s);
    s->channel_closed.notify();
  }
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* glue = static_cast<ChannelGlue*>(data);
  auto s = glue->shared.lock();
  if (!s) return;
  gsize size = 0;
  const void* p = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  frame_received(*s, glue->index, static_cast<const std::uint8_t*>(p), p != nullptr ? size : 0);
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto* glue = static_cast<ChannelGlue*>(data);
  auto s = glue->shared.lock();
  if (!s) return;
  std::string_view t = text != nullptr ? std::string_view(text) : std::string_view();
  frame_received(*s, glue->index, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

void drop_channel_glue(gpointer data, GClosure*) { delete static_cast<ChannelGlue*>(data); }

// Moves one channel's queue onto the channel, one message at a time, in queue order.
rt::Task<void> outgoing_pump(std::shared_ptr<ByteQueue> queue, GstWebRTCDataChannel* channel,
                             std::weak_ptr<LinkShared> weak, std::uint8_t index) {
  for (;;) {
    std::optional<Bytes> message = co_await queue->receive();
    if (!message) break;
    GBytes* bytes = g_bytes_new(message->data(), message->size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_bytes_unref(bytes);
    if (!ok) {
      // A channel that silently stops carrying messages would leave the crew half connected: the
      // refusal is logged and the link goes down, so the runtime and the reconnection take over.
      spdlog::warn("crew link: channel {} refused a message: {}", index == 0 ? "fast" : "reliable",
                   error != nullptr ? error->message : "no reason given");
      if (error != nullptr) g_error_free(error);
      queue->close();
      if (auto s = weak.lock()) mark_link_closed(*s);
      break;
    }
  }
  gst_object_unref(channel);
}

}  // namespace

void attach_data_channel(const std::shared_ptr<LinkShared>& shared, GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  if (label == nullptr) return;
  std::string name(label);
  g_free(label);
  std::uint8_t index = 0;
  if (name == "fast") {
    index = 0;
  } else if (name == "reliable") {
    index = 1;
  } else {
    return;  // not one of ours
  }
  auto queue = ByteQueue::make();
  {
    std::lock_guard lock(shared->slots_mutex);
    if (shared->queues[index]) return;  // the first channel of a label stays in use
    shared->queues[index] = queue;
    shared->channels[index] = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  }
  const std::pair<const char*, GCallback> handlers[] = {
      {"on-open", G_CALLBACK(on_channel_open)},
      {"on-close", G_CALLBACK(on_channel_close)},
      {"on-message-data", G_CALLBACK(on_channel_data)},
      {"on-message-string", G_CALLBACK(on_channel_string)},
  };
  for (const auto& [signal, fn] : handlers) {
    g_signal_connect_data(channel, signal, fn, new ChannelGlue{shared, index}, drop_channel_glue,
                          GConnectFlags{});
  }
  // A channel the peer opened is usually open already when it is announced.
  GstWebRTCDataChannelState ready{};
  g_object_get(channel, "ready-state", &ready, nullptr);
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channel_opened(*shared, index);
  gst_object_ref(channel);
  rt::spawn(shared->ctx.runtime->executor(), outgoing_pump(queue, channel, shared, index), "crew-link-pump");
}

// ---- the link ---------------------------------------------------------------------------------

struct RtcLink::Impl {
  RtcContext ctx;
  std::shared_ptr<LinkShared> shared;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  std::mutex remote_mutex;
  std::vector<IceCandidate> pending_remote;
  std::atomic<bool> remote_description_set{false};
  std::string remote_ufrag;
};

RtcLink::RtcLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RtcLink::~RtcLink() {
  mark_link_closed(*impl_->shared);
  if (impl_->pipeline != nullptr) {
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
    gst_object_unref(impl_->pipeline);
  }
}

bool RtcLink::send(std::uint8_t channel, std::span<const std::uint8_t> bytes) {
  auto& s = *impl_->shared;
  if (s.closed.load()) return false;
  if (!s.open.load()) return false;
  if (channel > 1) return false;
  std::shared_ptr<ByteQueue> queue;
  {
    std::lock_guard lock(s.slots_mutex);
    queue = s.queues[channel];
  }
  if (!queue) return false;
  return queue->send(Bytes(bytes.begin(), bytes.end()));
}

PeerLinkKind RtcLink::state() const {
  std::lock_guard lock(impl_->shared->kind_mutex);
  return impl_->shared->kind;
}

bool RtcLink::is_open() const { return impl_->shared->open.load(); }
bool RtcLink::is_closed() const { return impl_->shared->closed.load(); }

std::string RtcLink::local_ufrag() const {
  std::lock_guard lock(impl_->shared->pending_local_mutex);
  return impl_->shared->local_ufrag;
}

std::optional<RtcLink::ChannelSettings> RtcLink::channel_settings(std::uint8_t channel) const {
  if (channel > 1) return std::nullopt;
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(impl_->shared->slots_mutex);
    ch = impl_->shared->channels[channel];
    if (ch == nullptr) return std::nullopt;
    gst_object_ref(ch);
  }
  ChannelSettings out;
  gchar* label = nullptr;
  gchar* protocol = nullptr;
  gboolean ordered = TRUE;
  gboolean negotiated = FALSE;
  gint retransmits = -1;
  gint lifetime = -1;
  g_object_get(ch, "label", &label, "protocol", &protocol, "ordered", &ordered, "negotiated", &negotiated,
               "max-retransmits", &retransmits, "max-packet-lifetime", &lifetime, nullptr);
  out.label = label != nullptr ? label : "";
  out.protocol = protocol != nullptr ? protocol : "";
  out.ordered = ordered != FALSE;
  out.negotiated = negotiated != FALSE;
  out.max_retransmits = retransmits;
  out.max_packet_lifetime = lifetime;
  g_free(label);
  g_free(protocol);
  gst_object_unref(ch);
  return out;
}

namespace {

bool all_closed(const std::vector<GstWebRTCDataChannel*>& channels) {
  for (auto* ch : channels) {
    GstWebRTCDataChannelState ready{};
    g_object_get(ch, "ready-state", &ready, nullptr);
    if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return false;
  }
  return true;
}

// Closing the channels is what tells the peer at once (a stopped pipeline sends nothing); the
// pipeline stops once they are closed, or after a short grace when the peer does not answer.
rt::Task<void> close_peer_connection(RtcContext ctx, rt::WakeSignal closed_wake, GstElement* pipeline,
                                     std::vector<GstWebRTCDataChannel*> channels) {
  for (auto* ch : channels) gst_webrtc_data_channel_close(ch);
  rt::SteadyTime deadline = ctx.timers->now() + std::chrono::seconds(1);
  while (!all_closed(channels)) {
    if (co_await ctx.timers->wait_until(deadline, nullptr, &closed_wake) == rt::WaitEnd::Elapsed) break;
  }
  // Named, not built inside the co_await (see the note on g++ 12 in core/runtime.hpp).
  auto stop = [pipeline, channels] {
    for (auto* ch : channels) gst_object_unref(ch);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  };
  co_await rt::run_blocking(*ctx.runtime, std::move(stop));
}

}  // namespace

void RtcLink::close() {
  mark_link_closed(*impl_->shared);
  std::vector<GstWebRTCDataChannel*> channels;
  {
    std::lock_guard lock(impl_->shared->slots_mutex);
    for (auto* ch : impl_->shared->channels) {
      if (ch != nullptr) channels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
    }
  }
  gst_object_ref(impl_->pipeline);
  rt::spawn(impl_->ctx.runtime->executor(),
            close_peer_connection(impl_->ctx, impl_->shared->channel_closed, impl_->pipeline, std::move(channels)),
            "crew-link-close");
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

// A peer link's data path: its two data channels, what the link holds back for each while the
// peer is slow, the pumps that hand messages to webrtcbin, and the link's send, state and close.
//
// webrtcbin takes every message it is given and keeps it until the peer acknowledges it (its
// "buffered amount"), without a bound. The pump therefore hands a channel no more while that
// amount is above kStackBufferedHigh, until it falls to kStackBufferedLow; meanwhile the link's
// own bounded buffer holds what the runtime sends (send_buffer.hpp).
//
// That amount says nothing of the SCTP stack's own send buffer, where on a narrow path poses wait
// for minutes; "fast" is paced by what the link sees leave the stack and the peer acknowledge
// (sctp_departures.hpp).

#include <spdlog/spdlog.h>

#include "crew/rtc/rtc_shared.hpp"

namespace tre::crew {

using namespace std::chrono_literals;

LinkShared::~LinkShared() {
  // Ends the pumps and the signal forwarder; the runtime's reader sees the stream end.
  for (auto& out : outs) {
    {
      std::lock_guard lock(out->mutex);
      out->stopped = true;
      out->buffer.clear();
    }
    out->ready.notify();
    out->drained.notify();
  }
  for (auto* ch : channels) {
    if (ch != nullptr) gst_object_unref(ch);
  }
  g_weak_ref_clear(&webrtc);
  g_weak_ref_clear(&pipeline);
  signals->close();
  events->close();
}

void mark_link_closed(LinkShared& s) {
  if (s.closed.exchange(true)) return;
  s.events->send(LinkEvent::closed());
  s.closed_signal.request_stop();
}

namespace {

void channel_opened(LinkShared& s, std::uint8_t index) {
  (index == 0 ? s.fast_open : s.reliable_open).store(true);
  if (!s.fast_open.load() || !s.reliable_open.load()) return;
  if (s.open.exchange(true)) return;
  s.touch();
  s.events->send(LinkEvent::open());
}

}  // namespace

void frame_received(LinkShared& s, std::uint8_t index, const std::uint8_t* data, std::size_t size) {
  // webrtcbin goes on handing over what the peer sent until its channels have closed: a link
  // that is down takes none of it, so nothing follows its Closed and a flood of it cannot close
  // the connection a second time.
  if (s.closed.load()) return;
  s.touch();
  if (s.events->send(LinkEvent::frame(Bytes(data, data + size), index)) == LinkInbox::Pushed::Overflow) {
    // The runtime has fallen so far behind on "reliable", whose every frame must arrive, that
    // keeping up is past hope: the connection itself goes down, so that the peer stops sending
    // at once, and the station that lost it links again. The inbox refuses every later frame
    // quietly.
    spdlog::warn("crew link: this station has stopped keeping up with the peer ({} bytes waiting); closing the link",
                 kReliableReceiveLimit);
    close_connection(s);
  }
}

namespace {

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
    s->outs[glue->index]->drained.notify();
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

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  auto* glue = static_cast<ChannelGlue*>(data);
  if (auto s = glue->shared.lock()) s->outs[glue->index]->drained.notify();
}

void drop_channel_glue(gpointer data, GClosure*) { delete static_cast<ChannelGlue*>(data); }

std::size_t stack_buffered(GstWebRTCDataChannel* channel) {
  guint64 amount = 0;
  g_object_get(channel, "buffered-amount", &amount, nullptr);
  return static_cast<std::size_t>(amount);
}

bool stack_can_take(GstWebRTCDataChannel* channel, std::size_t& mark) {
  const std::size_t amount = stack_buffered(channel);
  if (amount <= kStackBufferedLow) mark = kStackBufferedHigh;
  if (amount < mark) return true;
  mark = kStackBufferedLow;  // full: wait until it has drained to the low mark
  return false;
}

GstElement* find_element(GstElement* bin, const char* factory_name) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (found == nullptr && factory != nullptr &&
            g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0) {
          found = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

void flush_pad(const GValue* item, gpointer) {
  gst_pad_send_event(GST_PAD(g_value_get_object(item)), gst_event_new_flush_start());
}

}  // namespace

void stop_pipeline(GstElement* pipeline) {
  if (GstElement* enc = find_element(pipeline, "sctpenc")) {
    GstIterator* it = gst_element_iterate_sink_pads(enc);
    while (gst_iterator_foreach(it, flush_pad, nullptr) == GST_ITERATOR_RESYNC) gst_iterator_resync(it);
    gst_iterator_free(it);
    gst_object_unref(enc);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

namespace {

struct DepartureGlue {
  std::weak_ptr<LinkShared> shared;
};

void drop_departure_glue(gpointer data) { delete static_cast<DepartureGlue*>(data); }

// Each SCTP packet on its way to DTLS (`outgoing`), or from it (on the SCTP encoder's and
// decoder's streaming threads).
GstPadProbeReturn on_sctp_packet(GstPadProbeInfo* info, DepartureGlue* glue, bool outgoing) {
  auto s = glue->shared.lock();
  if (!s) return GST_PAD_PROBE_OK;
  unsigned moved = 0;
  auto note = [&](GstBuffer* buffer) {
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    {
      const std::span<const std::uint8_t> packet(map.data, map.size);
      std::lock_guard lock(s->departures_mutex);
      moved |= outgoing ? s->departures.note_packet(packet) : s->departures.note_peer_packet(packet);
    }
    gst_buffer_unmap(buffer, &map);
  };
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note(gst_buffer_list_get(list, i));
  }
  for (std::uint8_t slot = 0; slot < 2; ++slot) {
    if ((moved & (1U << slot)) != 0) s->outs[slot]->drained.notify();
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_sctp_packet_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  return on_sctp_packet(info, static_cast<DepartureGlue*>(data), true);
}

GstPadProbeReturn on_sctp_packet_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
  return on_sctp_packet(info, static_cast<DepartureGlue*>(data), false);
}

GstPad* sctp_pad(GstElement* webrtc, const char* factory_name, const char* pad_name) {
  GstElement* element = find_element(webrtc, factory_name);
  if (element == nullptr) return nullptr;
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  gst_object_unref(element);
  return pad;
}

// Watches what leaves the link's SCTP stack and what the peer acknowledges, from the first time a
// pump asks (the association exists once a channel is open); counts `channel`'s messages from now
// on. False when they cannot be counted, and the pump relies on the buffered amount alone.
bool watch_departures(const std::shared_ptr<LinkShared>& s, GstWebRTCDataChannel* channel, std::uint8_t index) {
  gint stream = -1;
  g_object_get(channel, "id", &stream, nullptr);
  std::lock_guard lock(s->departures_mutex);
  if (!s->departures_looked_for) {
    s->departures_looked_for = true;
    auto* webrtc = static_cast<GstElement*>(g_weak_ref_get(&s->webrtc));
    GstPad* out = webrtc != nullptr ? sctp_pad(webrtc, "sctpenc", "src") : nullptr;
    GstPad* in = webrtc != nullptr ? sctp_pad(webrtc, "sctpdec", "sink") : nullptr;
    const auto kinds = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    if (out != nullptr && in != nullptr) {
      gst_pad_add_probe(out, kinds, on_sctp_packet_out, new DepartureGlue{s}, drop_departure_glue);
      gst_pad_add_probe(in, kinds, on_sctp_packet_in, new DepartureGlue{s}, drop_departure_glue);
      s->departures_watched = true;
    } else {
      spdlog::info("crew link: the SCTP stack's packets cannot be watched; poses are paced by the buffered "
                   "amount alone");
    }
    if (out != nullptr) gst_object_unref(out);
    if (in != nullptr) gst_object_unref(in);
    if (webrtc != nullptr) gst_object_unref(webrtc);
  }
  if (!s->departures_watched || stream < 0 || stream > 0xffff) return false;
  s->departures.watch(index, static_cast<std::uint16_t>(stream));
  return true;
}

struct Departed {
  std::uint64_t left = 0;
  std::size_t in_flight = 0;
  bool operator==(const Departed&) const = default;
};

Departed departed(const std::weak_ptr<LinkShared>& weak, std::uint8_t index) {
  auto s = weak.lock();
  if (!s) return {};
  std::lock_guard lock(s->departures_mutex);
  return {s->departures.left(index), s->departures.in_flight(index)};
}

void forget_in_flight(const std::weak_ptr<LinkShared>& weak, std::uint8_t index) {
  if (auto s = weak.lock()) {
    std::lock_guard lock(s->departures_mutex);
    s->departures.forget_in_flight(index);
  }
}

// Hands one channel's held messages to webrtcbin in order, one at a time, while the stack's own
// buffer has room. "fast" also waits while one of its messages is still in the SCTP stack's send
// buffer or kFastWindow bytes of them are unacknowledged on the path, and meanwhile drops the held
// messages that newer ones supersede: on a path narrower than the poses, what reaches the peer is
// then the newest pose the path had room for, not one from a backlog that grows by the second.
rt::Task<void> outgoing_pump(std::shared_ptr<ChannelOut> out, GstWebRTCDataChannel* channel,
                             std::weak_ptr<LinkShared> weak, std::uint8_t index) {
  std::size_t mark = kStackBufferedHigh;
  bool asked = false;
  bool paced = false;
  std::uint64_t handed = 0;
  // When this pump last saw its messages leave or be acknowledged, or handed one over: a count that
  // has gone wrong (a message the stack let go unsent) must not stop the channel for good.
  rt::SteadyTime progress{};
  Departed last{};
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lock(out->mutex);
      if (out->stopped) break;
      idle = out->buffer.frames() == 0;
    }
    if (idle) {
      co_await out->ready.wait();
      continue;
    }
    if (!stack_can_take(channel, mark)) {
      // The back-off is no timing rule of the link, only a second chance should webrtcbin's
      // low-mark signal come before this pump listens for it.
      co_await rt::real_timers().wait_until(rt::real_timers().now() + 20ms, nullptr, &out->drained);
      continue;
    }
    if (index == kFastChannel && !asked) {
      asked = true;
      if (auto s = weak.lock()) {
        paced = watch_departures(s, channel, index);
        last = departed(weak, index);
        handed = last.left;
        progress = rt::real_timers().now();
      }
    }
    if (paced) {
      const Departed now_departed = departed(weak, index);
      const auto now = rt::real_timers().now();
      if (!(now_departed == last)) {
        last = now_departed;
        progress = now;
      }
      if (!stack_has_room(handed, last.left, kFastInStack) || !path_has_room(last.in_flight, kFastWindow)) {
        if (now - progress < kFastStuckAfter) {
          {
            std::lock_guard lock(out->mutex);
            out->buffer.drop_superseded(now - kFastHeldFor);
          }
          co_await rt::real_timers().wait_until(now + 20ms, nullptr, &out->drained);
          continue;
        }
        handed = last.left;  // counted wrong: start counting afresh
        forget_in_flight(weak, index);
      }
    }
    std::optional<SendBuffer::Entry> next;
    {
      std::lock_guard lock(out->mutex);
      if (paced) out->buffer.drop_superseded(rt::real_timers().now() - kFastHeldFor);
      next = out->buffer.pop();
    }
    if (!next) continue;
    if (paced) {
      ++handed;
      progress = rt::real_timers().now();
    }
    GBytes* bytes = g_bytes_new(next->bytes.data(), next->bytes.size());
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_bytes_unref(bytes);
    if (!ok) {
      // A channel that silently stops carrying messages would leave the crew half connected: the
      // refusal is logged and the link goes down, so the runtime and the reconnection take over.
      spdlog::warn("crew link: channel {} refused a message: {}", index == 0 ? "fast" : "reliable",
                   error != nullptr ? error->message : "no reason given");
      if (error != nullptr) g_error_free(error);
      {
        std::lock_guard lock(out->mutex);
        out->stopped = true;
        out->buffer.clear();
      }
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
  auto out = shared->outs[index];
  {
    std::lock_guard lock(shared->slots_mutex);
    if (shared->channels[index] != nullptr) return;  // the first channel of a label stays in use
    shared->channels[index] = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  }
  {
    std::lock_guard lock(out->mutex);
    out->attached = true;
  }
  g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kStackBufferedLow), nullptr);
  const std::pair<const char*, GCallback> handlers[] = {
      {"on-open", G_CALLBACK(on_channel_open)},
      {"on-close", G_CALLBACK(on_channel_close)},
      {"on-message-data", G_CALLBACK(on_channel_data)},
      {"on-message-string", G_CALLBACK(on_channel_string)},
      {"on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low)},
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
  rt::spawn(shared->ctx.runtime->executor(), outgoing_pump(out, channel, shared, index), "crew-link-pump");
}

// ---- the runtime's operations -----------------------------------------------------------------

bool RtcLink::send(std::uint8_t channel, std::span<const std::uint8_t> bytes) {
  auto& s = *impl_->shared;
  if (s.closed.load()) return false;
  if (!s.open.load()) return false;
  if (channel > 1) return false;
  ChannelOut& out = *s.outs[channel];
  SendBuffer::Pushed pushed{};
  {
    std::lock_guard lock(out.mutex);
    if (!out.attached || out.stopped) return false;
    pushed = out.buffer.push(Bytes(bytes.begin(), bytes.end()), 0, rt::real_timers().now());
  }
  if (pushed == SendBuffer::Pushed::Full) {
    if (channel == kReliableChannel) {
      // Every message on "reliable" must arrive; one refused would leave the peer's cockpit wrong
      // without a word. The peer has taken nothing for as long as the bound lasts: the link goes
      // down, and the station that lost it links again.
      spdlog::warn("crew link: the peer has stopped taking messages ({} bytes held); closing the link",
                   out.buffer.limit());
      close();
    }
    return false;
  }
  out.ready.notify();
  return true;
}

HeldCounts RtcLink::held(std::uint8_t channel) const {
  HeldCounts c;
  if (channel > 1) return c;
  auto& s = *impl_->shared;
  {
    ChannelOut& out = *s.outs[channel];
    std::lock_guard lock(out.mutex);
    c.bytes = out.buffer.bytes();
    c.frames = out.buffer.frames();
    c.dropped = out.buffer.dropped();
  }
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(s.slots_mutex);
    ch = s.channels[channel];
    if (ch != nullptr) gst_object_ref(ch);
  }
  if (ch != nullptr) {
    c.stack_bytes = stack_buffered(ch);
    gst_object_unref(ch);
  }
  return c;
}

PeerLinkKind RtcLink::state() const {
  std::lock_guard lock(impl_->shared->kind_mutex);
  return impl_->shared->kind;
}

bool RtcLink::is_open() const { return impl_->shared->open.load(); }
bool RtcLink::is_closed() const { return impl_->shared->closed.load(); }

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
    stop_pipeline(pipeline);
    gst_object_unref(pipeline);
  };
  co_await rt::run_blocking(*ctx.runtime, std::move(stop));
}

}  // namespace

void close_connection(LinkShared& s) {
  mark_link_closed(s);
  auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(&s.pipeline));
  if (pipeline == nullptr) return;
  std::vector<GstWebRTCDataChannel*> channels;
  {
    std::lock_guard lock(s.slots_mutex);
    for (auto* ch : s.channels) {
      if (ch != nullptr) channels.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch)));
    }
  }
  rt::spawn(s.ctx.runtime->executor(),
            close_peer_connection(s.ctx, s.channel_closed, pipeline, std::move(channels)),
            "crew-link-close");
}

void RtcLink::close() { close_connection(*impl_->shared); }

}  // namespace tre::crew

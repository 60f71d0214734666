#pragma once
// The parts of one peer link that its webrtcbin callbacks, its channel pumps, its monitor and the
// link itself share. Only for src/crew/rtc: it pulls in GStreamer.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "crew/link_inbox.hpp"
#include "crew/rtc/rtc_link.hpp"
#include "crew/rtc/sctp_departures.hpp"
#include "crew/send_buffer.hpp"

namespace tre::crew {

using Bytes = std::vector<std::uint8_t>;

// One data channel's way out: what the link holds back for it, and the pump's doorbells.
struct ChannelOut {
  explicit ChannelOut(SendBuffer::WhenFull when_full, std::size_t limit) : buffer(when_full, limit) {}

  std::mutex mutex;
  SendBuffer buffer;
  bool attached = false;  // a channel of this label is in use
  bool stopped = false;   // its pump has ended: later sends are refused
  rt::WakeSignal ready;   // a message was queued, or the link let go of the channel
  rt::WakeSignal drained; // the stack's buffered amount fell to its low mark
};

struct LinkShared {
  LinkEvents events = LinkInbox::make();
  std::shared_ptr<LinkSignals> signals = LinkSignals::make();

  // Index 0 "fast" (drops its oldest message when full), 1 "reliable" (refuses, and the link
  // closes).
  std::shared_ptr<ChannelOut> outs[2] = {
      std::make_shared<ChannelOut>(SendBuffer::WhenFull::DropOldest, kFastHeldLimit),
      std::make_shared<ChannelOut>(SendBuffer::WhenFull::Refuse, kReliableHeldLimit)};
  std::mutex slots_mutex;
  GstWebRTCDataChannel* channels[2] = {nullptr, nullptr};  // owned references
  GWeakRef webrtc;  // the link's webrtcbin, while it lives
  GWeakRef pipeline;  // and the pipeline that holds it

  // What has left the SCTP stack per channel; `departures_watched` once the stack's outgoing
  // packets are watched (not at all when its SCTP encoder cannot be found).
  std::mutex departures_mutex;
  SctpDepartures departures;
  bool departures_looked_for = false;
  bool departures_watched = false;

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

  explicit LinkShared(RtcContext c) : ctx(std::move(c)) {
    g_weak_ref_init(&webrtc, nullptr);
    g_weak_ref_init(&pipeline, nullptr);
  }
  ~LinkShared();

  void touch() { last_frame_ns.store(ctx.timers->now().time_since_epoch().count()); }
};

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

// The link is down: one Closed event (later calls add nothing).
void mark_link_closed(LinkShared& s);
// One message a data channel of the link received (`index` 0 "fast", 1 "reliable"), for the
// runtime; dropped once the link is down.
void frame_received(LinkShared& s, std::uint8_t index, const std::uint8_t* data, std::size_t size);
// The link is down, and its peer connection closes in the background: the channels first, which
// tells the peer at once, then the pipeline. Safe from webrtcbin's own threads (nothing here
// waits for the stack).
void close_connection(LinkShared& s);
// Stops a link's pipeline (sets it to NULL), waiting for its threads. sctpenc hands each message
// to the SCTP stack in a loop that, while the stack's send buffer is full, waits for room and ends
// only when the message went or its pad flushes; a pipeline going down deactivates that pad
// before it flushes it, so with a peer that has stopped taking, or is gone, the state change
// would wait on that loop until the association gives up, minutes later. Its pads are flushed
// first.
void stop_pipeline(GstElement* pipeline);

// Takes a channel "fast" or "reliable" into the link (the first of each label) and starts its
// pump; any other channel is let go.
void attach_data_channel(const std::shared_ptr<LinkShared>& shared, GstWebRTCDataChannel* channel);

}  // namespace tre::crew

#pragma once
// One peer link: a WebRTC peer connection (GStreamer webrtcbin, data only) carrying the two data
// channels "fast" (index 0: unordered, never retransmitted) and "reliable" (index 1: ordered,
// reliable), its queue of outgoing signals (offer, answer, ICE candidates) for the signalling
// mailbox, and its stream of link events (Open, Frame, Closed) for the crew runtime.
//
// Threads: webrtcbin calls back on threads of its own. Those callbacks only set flags and put
// values on channels; anything that asks webrtcbin something (the selected candidate pair) runs
// on the task runtime, never inside a callback (a query from inside a data callback deadlocks).
//
// Heavy header (channels, tasks): include it only where tasks run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/interval.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "crew/link_inbox.hpp"
#include "crew/peer_link.hpp"
#include "crew/send_buffer.hpp"

namespace tre::crew {

enum class SetupError { SetupFailed = 0, BadSignal = 1 };
std::string_view setup_error_text(SetupError e);

// One STUN or TURN server as the session's ICE record gives it (WebRTC URL forms "stun:host:port",
// "turn:host:port?transport=udp", "turns:..."); absent user name and credential are empty.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class LinkSignalKind { Offer, Answer, Candidate };
struct OutgoingSignal {
  LinkSignalKind kind;
  std::string payload;
};

using LinkSignals = rt::UnboundedChannel<OutgoingSignal>;

// What every link of a program shares: where its tasks run and where its waits come from.
struct RtcContext {
  rt::Runtime* runtime = nullptr;
  rt::Timers* timers = nullptr;
  // A link that received nothing for this long is taken for dead (the peer's 2 s ping keeps a
  // healthy link busy). webrtcbin itself never notices a peer that vanished without a goodbye.
  std::chrono::milliseconds silence_limit{8000};
  // Monitor cadence: how often an open link's path is looked for until it is known, and the extra
  // wait once it is.
  std::chrono::milliseconds path_probe{500};
  std::chrono::milliseconds path_known_extra{5000};
  // Gather relay candidates only (tests use it to force a relayed path).
  bool relay_only = false;
  // The only local addresses to gather on; empty: the stack's own choice. Tests keep their links
  // on 127.0.0.1.
  std::vector<std::string> local_addresses;
};

struct LinkShared;

class RtcLink final : public PeerLink {
 public:
  ~RtcLink() override;
  RtcLink(const RtcLink&) = delete;
  RtcLink& operator=(const RtcLink&) = delete;

  // Queues `bytes` on channel 0 or 1; never waits. False (refused) before both channels are open,
  // after the link closed, for a channel not attached, and once that channel's sending stopped.
  bool send(std::uint8_t channel, std::span<const std::uint8_t> bytes) override;
  PeerLinkKind state() const override;
  // Marks the link closed (one Closed event) and lets the peer connection go down in the
  // background; returns at once.
  void close() override;

  bool is_open() const;
  bool is_closed() const;

  // What the link holds back on channel 0 or 1 while the peer is slow, and what webrtcbin holds.
  HeldCounts held(std::uint8_t channel) const;

  // Applying one received signal; every failure ends the operation quietly, as a signal that does
  // not apply is only dropped. An answer or candidate of an earlier attempt (its ICE user fragment
  // names another offer or answer) is dropped too.
  rt::Task<void> answer_offer(std::string payload);
  rt::Task<void> apply_answer(std::string payload);
  rt::Task<void> add_remote_candidate(std::string payload);

  // The ICE user fragment of this station's own description (empty before it is set).
  std::string local_ufrag() const;

  // A data channel's settings as the stack holds them (for the initiator as created, for the
  // answering side as the peer announced them); none while the channel is not attached.
  struct ChannelSettings {
    std::string label;
    bool ordered = true;
    int max_retransmits = -1;
    int max_packet_lifetime = -1;
    bool negotiated = false;
    std::string protocol;
  };
  std::optional<ChannelSettings> channel_settings(std::uint8_t channel) const;

  struct Impl;

 private:
  friend rt::Task<void> run_link_monitor(std::weak_ptr<RtcLink> link, RtcContext ctx);
  friend struct OpenHelper;
  explicit RtcLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct OpenedLink {
  std::shared_ptr<RtcLink> link;
  LinkEvents events;
  std::shared_ptr<LinkSignals> signals;
};

// Creates a peer connection with `servers`. The initiator creates "fast" then "reliable", makes
// the offer and queues it on `signals` (local candidates follow it); the answering side waits for
// answer_offer. Either way the link's monitor starts.
rt::Task<Result<OpenedLink, SetupError>> open_peer_connection(RtcContext ctx,
                                                              std::vector<IceServerEntry> servers,
                                                              bool initiator);

// The monitor: finds the link's path (direct or relayed) while the link is open, and closes a link
// that has been silent for longer than the context's limit. Ends when the link is gone or closed.
rt::Task<void> run_link_monitor(std::weak_ptr<RtcLink> link, RtcContext ctx);

// ---- the signalling payloads ------------------------------------------------------------------

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  bool operator==(const IceCandidate&) const = default;
};
std::string ice_candidate_json(const IceCandidate& c);
Result<IceCandidate> read_ice_candidate(std::string_view payload);

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
  // On an answer: the ICE user fragment of the offer it answers, so that the offering station can
  // tell an answer to an earlier attempt from the current one. Readers that do not know the key
  // skip it.
  std::optional<std::string> offer_ufrag;
  bool operator==(const SessionDescription&) const = default;
};
std::string session_description_json(const SessionDescription& d);
Result<SessionDescription> read_session_description(std::string_view payload);

// The ICE user fragment an SDP text declares (the first a=ice-ufrag line), if any.
std::optional<std::string> sdp_ice_ufrag(std::string_view sdp);
// The a=mid value of each media section of an SDP text, in order (empty text where one has none).
std::vector<std::string> sdp_mids(std::string_view sdp);

// webrtcbin's forms of the servers: the STUN server URI (at most one per connection) and the TURN
// server URIs ("turn://user:password@host:port?transport=udp", user and password percent-encoded).
struct GstIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};
GstIceServers gst_ice_servers(const std::vector<IceServerEntry>& servers);

}  // namespace tre::crew

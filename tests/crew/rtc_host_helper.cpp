// A stand-in host station in a process of its own, for the tests that kill it: it answers the
// guest's offers from the session's mailbox with a real WebRTC link and answers the guest's pings,
// nothing more. The mailbox answer's signals are applied in order, each newer offer replacing the
// link, as the host's signalling does.
//
//   crew_rtc_host_helper <base url> <access token> <session id>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "crew/api.hpp"
#include "crew/records.hpp"
#include "crew/rtc/rtc_link.hpp"
#include "crew/signalling.hpp"
#include "net/http.hpp"

using namespace tre;
using namespace tre::crew;

namespace {

struct Mailbox {
  net::HttpClient http;
  std::string root;
  std::string token;

  std::optional<json::Json> call(const std::string& method, const std::string& path,
                                 std::optional<std::string> body = std::nullopt) {
    net::Headers headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    if (body) headers.emplace_back("Content-Type", "application/json");
    net::HttpRequest req(method, root + path, headers, std::move(body));
    auto r = http.perform(req);
    if (!r || r->status / 100 != 2) return std::nullopt;
    auto doc = json::parse_strict(r->body);
    if (!doc) return std::nullopt;
    return *doc;
  }
};

// Answers pings, as the host's runtime does, which also keeps the guest's link from going silent.
rt::Task<void> answer_pings(std::shared_ptr<RtcLink> link, LinkEvents events) {
  for (;;) {
    auto e = co_await events->receive();
    if (!e || e->kind == LinkEvent::Kind::Closed) co_return;
    if (e->kind == LinkEvent::Kind::Frame && e->bytes.size() == 9 && e->bytes[0] == 1) {
      std::vector<std::uint8_t> pong = e->bytes;
      pong[0] = 2;
      link->send(1, pong);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crew_rtc_host_helper <base url> <access token> <session id>\n");
    return 2;
  }
  rt::Runtime runtime{2, 2};
  Mailbox mailbox{net::HttpClient(), std::string(argv[1]) + "/api/acars/v1", argv[2]};
  const std::string id = argv[3];
  RtcContext ctx;
  ctx.runtime = &runtime;
  ctx.timers = &rt::real_timers();
  ctx.local_addresses = {"127.0.0.1"};

  std::shared_ptr<RtcLink> link;
  std::int64_t cursor = 0;
  for (;;) {
    auto answer = mailbox.call("GET", session_path(id, "/signals") + "?after=" + std::to_string(cursor));
    auto signals = answer ? read_signals(*answer) : Result<CrewSignals>(Error("no answer"));
    if (signals) {
      for (auto& s : signals->signals) {
        cursor = std::max(cursor, s.id);
        if (s.from == 0) continue;
        if (s.kind == CrewSignalKind::Offer) {
          auto ice_doc = mailbox.call("GET", session_path(id, "/ice"));
          auto ice = ice_doc ? read_ice_servers(*ice_doc) : Result<CrewIceServers>(Error("no answer"));
          if (!ice) continue;
          auto opened = rt::block_on(runtime, open_peer_connection(ctx, ice_server_entries(*ice), false));
          if (!opened) continue;
          if (link) link->close();
          link = opened->link;
          rt::spawn(runtime.executor(), answer_pings(link, opened->events), "helper-pings");
          // Posts the link's answer and candidates in order, on a thread of its own.
          std::thread([&mailbox, id, peer = s.from, signals = opened->signals, &runtime] {
            for (;;) {
              auto next = rt::block_on(runtime, signals->receive());
              if (!next) return;
              const CrewSignalKind kind =
                  next->kind == LinkSignalKind::Answer ? CrewSignalKind::Answer : CrewSignalKind::Candidate;
              mailbox.call("POST", session_path(id, "/signals"), signal_body(peer, kind, next->payload).dump());
            }
          }).detach();
          rt::block_on(runtime, link->answer_offer(s.payload));
        } else if (s.kind == CrewSignalKind::Candidate && link) {
          rt::block_on(runtime, link->add_remote_candidate(s.payload));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

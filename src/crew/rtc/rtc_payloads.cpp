// The signalling payloads (session descriptions, ICE candidates) and the ICE server forms webrtcbin
// takes.

#include <cstdio>

#include "core/json.hpp"
#include "crew/rtc/rtc_link.hpp"

namespace tre::crew {

namespace {

Result<std::uint16_t> read_line_index(const json::Json& v) {
  auto n = json::read_u32(v);
  if (!n) return n.error();
  if (*n > 65535) return Error("invalid value: integer `" + std::to_string(*n) + "`, expected u16");
  return static_cast<std::uint16_t>(*n);
}

Result<json::Json> parse_object(std::string_view payload, std::string_view what) {
  auto doc = json::parse_strict(payload);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("invalid type: " + json::describe(*doc) + ", expected " + std::string(what));
  return doc;
}

// Userinfo of a TURN URI: everything but the unreserved characters is percent-encoded, so a ':'
// or '@' in a credential cannot change where the URI points.
std::string encode_userinfo(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string_view setup_error_text(SetupError e) {
  return e == SetupError::BadSignal ? "bad signal" : "connection setup failed";
}

std::string ice_candidate_json(const IceCandidate& c) {
  json::Json j = json::Json::object();
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdp_mid ? json::Json(*c.sdp_mid) : json::Json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? json::Json(*c.sdp_mline_index) : json::Json(nullptr);
  j["usernameFragment"] = c.username_fragment ? json::Json(*c.username_fragment) : json::Json(nullptr);
  if (c.url) j["url"] = *c.url;
  return j.dump();
}

Result<IceCandidate> read_ice_candidate(std::string_view payload) {
  auto doc = parse_object(payload, "struct IceCandidate");
  if (!doc) return doc.error();
  auto rec = json::Record::open(*doc, "struct IceCandidate",
                                {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment", "url"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  IceCandidate c;
  f.required("candidate", c.candidate, json::read_string);
  f.optional("sdpMid", c.sdp_mid, json::read_string);
  f.optional("sdpMLineIndex", c.sdp_mline_index, read_line_index);
  f.optional("usernameFragment", c.username_fragment, json::read_string);
  f.optional("url", c.url, json::read_string);
  return f.finish(std::move(c));
}

std::string session_description_json(const SessionDescription& d) {
  json::Json j = json::Json::object();
  j["type"] = d.type;
  j["sdp"] = d.sdp;
  if (d.offer_ufrag) j["offerUfrag"] = *d.offer_ufrag;
  return j.dump();
}

Result<SessionDescription> read_session_description(std::string_view payload) {
  auto doc = parse_object(payload, "struct SessionDescription");
  if (!doc) return doc.error();
  auto rec = json::Record::open(*doc, "struct SessionDescription", {"type", "sdp", "offerUfrag"});
  if (!rec) return rec.error();
  json::Fields f(*rec);
  SessionDescription d;
  std::size_t type = 0;
  f.required("type", type, [](const json::Json& v) { return json::read_variant(v, {"offer", "answer"}); });
  f.required("sdp", d.sdp, json::read_string);
  f.optional("offerUfrag", d.offer_ufrag, json::read_string);
  d.type = type == 0 ? "offer" : "answer";
  return f.finish(std::move(d));
}

namespace {

// Calls `use` with each line of an SDP text (CRLF or LF endings) until it returns true.
template <class F>
void for_each_sdp_line(std::string_view sdp, F use) {
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (use(line)) return;
    pos = end + 1;
  }
}

}  // namespace

std::optional<std::string> sdp_ice_ufrag(std::string_view sdp) {
  constexpr std::string_view key = "a=ice-ufrag:";
  std::optional<std::string> out;
  for_each_sdp_line(sdp, [&](std::string_view line) {
    if (line.starts_with(key)) out = std::string(line.substr(key.size()));
    return out.has_value();
  });
  return out;
}

std::vector<std::string> sdp_mids(std::string_view sdp) {
  std::vector<std::string> mids;
  for_each_sdp_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty() && mids.back().empty()) {
      mids.back() = std::string(line.substr(6));
    }
    return false;
  });
  return mids;
}

GstIceServers gst_ice_servers(const std::vector<IceServerEntry>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      std::string_view u = url;
      std::size_t colon = u.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view scheme = u.substr(0, colon);
      std::string_view rest = u.substr(colon + 1);
      if (rest.starts_with("//")) rest.remove_prefix(2);
      if (rest.empty()) continue;
      if (scheme == "stun" || scheme == "stuns") {
        // webrtcbin takes one STUN server; the first one given wins.
        if (out.stun) continue;
        std::string_view host = rest.substr(0, rest.find('?'));
        out.stun = "stun://" + std::string(host);
      } else if (scheme == "turn" || scheme == "turns") {
        std::string uri = std::string(scheme) + "://";
        if (!server.username.empty() || !server.credential.empty()) {
          uri += encode_userinfo(server.username) + ":" + encode_userinfo(server.credential) + "@";
        }
        uri += rest;
        out.turn.push_back(std::move(uri));
      }
    }
  }
  return out;
}

}  // namespace tre::crew

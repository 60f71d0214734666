#pragma once
// The built page served on loopback by the fake airline, for the floor program (a plain WebKit view
// has none of the program's page scheme).

#include <filesystem>
#include <string>

#include "fakes/airline/airline_server.hpp"
#include "processes.hpp"

namespace bench {

inline void serve_page(tre::fake::AirlineServer& airline, const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = "/";  // appended: g++ 12 at -O2 takes "/" + a temporary for an overlapping copy
    rel += fs::relative(entry.path(), dir).string();
    const std::string ext = entry.path().extension();
    const std::string type = ext == ".html" ? "text/html" : ext == ".js" ? "text/javascript"
                             : ext == ".css" ? "text/css" : ext == ".woff2" ? "font/woff2"
                             : ext == ".woff" ? "font/woff" : ext == ".svg" ? "image/svg+xml"
                             : "application/octet-stream";
    const std::string body = read_text(entry.path());
    auto handler = [body, type](const tre::fake::Recorded&) {
      tre::fake::Reply r = tre::fake::Reply::raw(200, body);
      r.headers.emplace_back("Content-Type", type);
      return r;
    };
    airline.on("GET", rel, handler);
    if (rel == "/index.html") airline.on("GET", "/", handler);
  }
}

}  // namespace bench

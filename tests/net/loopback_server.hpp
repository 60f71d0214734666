#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: records every request as it arrived on
// the wire and answers with the bytes a test chooses (or never answers). With a certificate and key
// it speaks TLS.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tre::net::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

// Returns the whole raw answer, or none to hold the connection open without answering (until
// `release_held`); an empty answer closes the connection without a word. An answer without "Connection: close" keeps the connection for the next request.
using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;

struct TlsFiles {
  std::string cert_chain_file;
  std::string key_file;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(Responder respond, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackServer();
  std::uint16_t port() const;
  std::string url(const std::string& path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Held connections whose client has since closed them.
  std::size_t held_closed_by_client() const;
  // Sends `raw_answer` on every held connection and stops holding them.
  void release_held(const std::string& raw_answer);
  // Blocks until `done(requests())` holds; re-checked whenever a request arrives or a held
  // connection closes.
  void wait_until(const std::function<bool(const LoopbackServer&)>& done) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A raw answer with a status line, the given headers, Content-Length and the body.
std::string answer(int status, const std::string& reason, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same, leaving the connection open for the next request.
std::string answer_keep_alive(int status, const std::string& reason, const std::string& body = "");

// A port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t closed_port();

}  // namespace tre::net::testing

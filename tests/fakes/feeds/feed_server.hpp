#pragma once
// A loopback HTTPS server playing the online networks' data feeds: each path answers what the test
// scripted (a document, a status, a held answer that comes only when the server stops or the test
// releases it, or a closed connection). It records every request and how many body bytes each
// answer got out before the connection ended, so a test can tell that a client stopped reading.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tre::fake {

struct FeedReply {
  int status = 200;
  std::string body;
  bool hold = false;  // answered only once released (or the server stops)

  static FeedReply document(std::string body);
  static FeedReply status_only(int status);
  static FeedReply held(std::string body);
};

struct FeedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> accept;
  std::uint64_t body_bytes_sent = 0;  // filled in when the answer ends
  bool answered_fully = false;
};

class FeedServer {
 public:
  FeedServer();  // https on 127.0.0.1, certificate for localhost from the test CA
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // "localhost:<port>": what the feed host settings take.
  std::string host() const;
  // The test CA a client must trust.
  std::string ca_file() const;

  // Every request of `path` gets `reply` until scripted again; unscripted paths answer 404.
  void serve(const std::string& path, FeedReply reply);
  // Lets held answers go.
  void release_held();

  std::vector<FeedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  // Blocks until `n` requests have arrived (and, for answers already finished, been recorded).
  void wait_for_requests(std::size_t n) const;
  // Blocks until `n` answers have ended (fully sent or cut off).
  void wait_for_answers(std::size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::fake

#pragma once
// One libcurl multi handle driven by an Asio io_context: curl tells which sockets to watch and when
// its timer is due (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION), the io_context waits for
// them and hands each event back through curl_multi_socket_action. No thread of its own and none
// per request: every transfer of a client shares this handle and its connection cache.
//
// Every call into curl happens on one strand of the io_context, so any number of threads may run
// it. Internal to src/net; keeps Asio out of the client's header.

#include <memory>

#include "net/transfer.hpp"

namespace boost::asio {
class io_context;
}

namespace tre::net::detail {

class MultiLoop {
 public:
  // The loop must not outlive `io`; it is kept alive by its own pending work until that is done
  // or `io` is destroyed.
  static std::shared_ptr<MultiLoop> create(boost::asio::io_context& io);
  virtual ~MultiLoop() = default;

  // All thread-safe. Each transfer is completed exactly once: when done, cancelled or closed.
  virtual void add(std::shared_ptr<Transfer> transfer) = 0;
  virtual void cancel(std::shared_ptr<Transfer> transfer) = 0;
  // Ends every running transfer with a failure and lets go of the handle and its connections.
  virtual void close() = 0;

  // Whether the calling thread is one that runs the io_context: waiting for a transfer there
  // could wait for itself.
  virtual bool in_loop_thread() const = 0;
  // Whether the io_context has stopped: nothing added now would ever finish.
  virtual bool stopped() const = 0;
};

// An io_context with one thread of its own, for a client built without the task runtime.
class OwnThread {
 public:
  OwnThread();
  ~OwnThread();  // lets the queued work finish, then joins the thread (detaches it when called from it)
  boost::asio::io_context& io();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tre::net::detail

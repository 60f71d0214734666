#include "net/multi_loop.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tre::net::detail {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// One socket libcurl asked to have watched. The descriptor only borrows the file descriptor:
// libcurl opens and closes it, and says so (CURL_POLL_REMOVE) before it closes it.
struct SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t s) : fd(s), descriptor(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool gone = false;

  void let_go() {
    gone = true;
    wanted = 0;
    if (descriptor.is_open()) (void)descriptor.release();  // cancels the waits; never closes the fd
  }
};

class AsioMultiLoop final : public MultiLoop, public std::enable_shared_from_this<AsioMultiLoop> {
 public:
  explicit AsioMultiLoop(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), timer_(*strand_) {
    multi_ = curl_multi_init();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &AsioMultiLoop::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &AsioMultiLoop::on_timer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
      // Idle connections kept for reuse (each still closes after libcurl's idle age of 118 s). The
      // default follows the number of transfers under way and drops most of them once a burst
      // is over.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    }
  }

  // Runs only once no handler holds the loop any more: either everything was closed on the strand
  // or the io_context is being destroyed with work still queued.
  ~AsioMultiLoop() override { tear_down(); }

  void add(std::shared_ptr<Transfer> t) override {
    std::unique_lock lock(context_mutex_);
    if (!strand_) {
      lock.unlock();
      t->complete(fail("the network loop has stopped"));
      return;
    }
    asio::post(*strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->do_add(std::move(t)); });
  }

  void cancel(std::shared_ptr<Transfer> t) override {
    std::lock_guard lock(context_mutex_);
    if (strand_) asio::post(*strand_, [self = shared_from_this(), t = std::move(t)] { self->do_cancel(t); });
  }

  void close() override {
    std::lock_guard lock(context_mutex_);
    if (strand_) asio::post(*strand_, [self = shared_from_this()] { self->tear_down(); });
  }

  bool in_loop_thread() const override {
    std::lock_guard lock(context_mutex_);
    return strand_ && io_.get_executor().running_in_this_thread();
  }
  bool stopped() const override {
    std::lock_guard lock(context_mutex_);
    return !strand_ || io_.stopped();
  }

  // The io_context is being destroyed (its threads have been joined): end everything now and let
  // go of every Asio object, since none of them may outlive it.
  void context_gone() {
    tear_down();
    std::lock_guard lock(context_mutex_);
    timer_.reset();
    strand_.reset();
  }

 private:
  void do_add(std::shared_ptr<Transfer> t) {
    if (!multi_) {
      t->complete(fail("the HTTP client is closed"));
      return;
    }
    if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) {
      t->complete(fail("could not start the transfer"));
      return;
    }
    running_.emplace(t->easy(), std::move(t));
  }

  void do_cancel(const std::shared_ptr<Transfer>& t) {
    auto it = running_.find(t->easy());
    if (it == running_.end() || it->second != t) return;  // already finished
    running_.erase(it);
    curl_multi_remove_handle(multi_, t->easy());
    t->complete(fail("the request was cancelled"));
  }

  // Everything ends here, on the strand or in the destructor. Sockets are let go of before
  // libcurl closes them, so no watch is ever left on a number the system hands out again.
  void tear_down() {
    if (!multi_) return;
    tearing_down_ = true;
    if (timer_) timer_->cancel();
    auto running = std::move(running_);
    running_.clear();
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi_, easy);
    for (auto& [fd, watch] : sockets_) watch->let_go();
    sockets_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [easy, t] : running) t->complete(fail("the HTTP client is closed"));
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    static_cast<AsioMultiLoop*>(self)->socket_event(s, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<AsioMultiLoop*>(self)->timer_event(timeout_ms);
    return 0;
  }

  void socket_event(curl_socket_t s, int what) {
    if (tearing_down_) return;
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(s);
      if (it == sockets_.end()) return;
      it->second->let_go();
      sockets_.erase(it);
      return;
    }
    auto& watch = sockets_[s];
    if (!watch) {
      watch = std::make_shared<SocketWatch>(*strand_, s);
      boost::system::error_code ec;
      watch->descriptor.assign(s, ec);
      if (ec) {
        // Not watchable: the transfer then moves on its timer alone and ends in its time-out.
        watch->gone = true;
      }
    }
    watch->wanted = what & CURL_POLL_INOUT;
    arm(watch);
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if (w->gone) return;
    arm_one(w, &SocketWatch::reading, asio::posix::stream_descriptor::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
    arm_one(w, &SocketWatch::writing, asio::posix::stream_descriptor::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  // One wait per direction at a time; `busy` marks it under way.
  void arm_one(const std::shared_ptr<SocketWatch>& w, bool SocketWatch::*busy,
               asio::posix::stream_descriptor::wait_type type, int poll, int select) {
    if (!(w->wanted & poll) || (*w).*busy) return;
    (*w).*busy = true;
    w->descriptor.async_wait(type, [self = shared_from_this(), w, busy, poll, select](boost::system::error_code ec) {
      (*w).*busy = false;
      self->on_ready(w, ec, poll, select);
    });
  }

  void on_ready(const std::shared_ptr<SocketWatch>& w, boost::system::error_code ec, int poll, int select) {
    if (ec || w->gone || !multi_) return;
    if (!(w->wanted & poll)) return;  // libcurl changed its mind while the wait was under way
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, select, &running);
    collect_done();
    arm(w);
  }

  void timer_event(long timeout_ms) {
    if (tearing_down_) return;
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    // libcurl must not be called back from inside its own callback: even a due timer goes
    // through the queue.
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->multi_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
  }

  void collect_done() {
    std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>> done;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode code = m->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      done.emplace_back(std::move(it->second), code);
      running_.erase(it);
    }
    for (auto& [t, code] : done) {
      // The answer is read before the handle leaves the multi handle; the connection stays in its
      // cache for the next request to the same server.
      auto result = t->outcome(code);
      curl_multi_remove_handle(multi_, t->easy());
      t->complete(std::move(result));
    }
  }

  asio::io_context& io_;
  mutable std::mutex context_mutex_;
  std::optional<Strand> strand_;  // none once the io_context is gone
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  bool tearing_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

// Tells the loops of an io_context when it goes away: a client may outlive the runtime it ran on
// (a shutdown that ends the runtime first), and no Asio object may outlive its io_context.
class LoopRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<AsioMultiLoop>& loop) {
    std::lock_guard lock(mutex_);
    std::erase_if(loops_, [](const auto& w) { return w.expired(); });
    loops_.push_back(loop);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<AsioMultiLoop>> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    for (auto& w : loops) {
      if (auto loop = w.lock()) loop->context_gone();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<AsioMultiLoop>> loops_;
};

}  // namespace

std::shared_ptr<MultiLoop> MultiLoop::create(asio::io_context& io) {
  auto loop = std::make_shared<AsioMultiLoop>(io);
  // Registered after the loop's strand and timer: services shut down in the reverse order of
  // their making, so the loop still finds those working when it is told.
  asio::use_service<LoopRegistry>(io).add(loop);
  return loop;
}

struct OwnThread::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
};

OwnThread::OwnThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

OwnThread::~OwnThread() {
  impl_->work.reset();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // The last owner let go from inside the loop: the loop cannot be joined from there, and the
    // io_context must outlive the thread still running it.
    impl_->thread.detach();
    (void)impl_.release();
    return;
  }
  impl_->thread.join();
}

asio::io_context& OwnThread::io() { return impl_->io; }

}  // namespace tre::net::detail

#pragma once
// Counts of Asio's handlers for the benchmarks: how many completion handlers the program creates
// (posts to the task threads, strand hand-offs, timer waits, socket operations, blocking-pool jobs)
// and how many it runs. Asio includes this header itself from its handler-tracking hooks when the
// build is configured with -DTRELON_COUNT_ASIO_HANDLERS=ON, which defines
// BOOST_ASIO_CUSTOM_HANDLER_TRACKING for every translation unit: the hooks change the layout of
// Asio's operations, so one translation unit without them would break the program.
//
// Only handlers of the execution contexts passed to `watch` are counted (a benchmark's own stand-in
// servers run Asio too). Each count is a relaxed atomic increment, a few nanoseconds per handler.

#include <atomic>
#include <cstdint>
#include <cstring>

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace tre::asio_counts {

struct Counts {
  std::uint64_t queued = 0;    // handlers queued to a watched context's threads: post, dispatch,
                               // defer and execute that did not run in place
  std::uint64_t strand = 0;    // handlers handed to a strand (run in turn, queued or in place)
  std::uint64_t timers = 0;    // timer waits armed
  std::uint64_t sockets = 0;   // socket reads, writes, connects and waits started
  std::uint64_t pool = 0;      // jobs for a watched thread pool (the blocking threads)
  std::uint64_t other = 0;     // any other handler (resolver, signals, channels)
  std::uint64_t run = 0;       // handlers of watched contexts invoked
  std::uint64_t created() const { return queued + strand + timers + sockets + pool + other; }
};

namespace detail {

inline constexpr int kMaxWatched = 8;
inline std::atomic<const void*> watched[kMaxWatched] = {};
inline std::atomic<std::uint64_t> queued{0}, strand{0}, timers{0}, sockets{0}, pool{0}, other{0}, run{0};
// Set by a watched handler's completion and read by its invocation that follows on the same
// thread: Asio's invocation hook does not name the handler.
inline thread_local bool completing_watched = false;

inline bool is_watched(const void* context) {
  for (const auto& slot : watched) {
    if (slot.load(std::memory_order_relaxed) == context) return true;
  }
  return false;
}

inline void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The base every Asio operation gets through the tracking hooks: whether its context is watched.
class Tracked {
 public:
  bool counted_ = false;
};

template <class Context, class Handler>
void creation(Context& context, Handler& handler, const char* object_type, void*, std::uintmax_t,
              const char*) {
  // The context's address as Asio's execution_context, which `watch` stores.
  const auto* base = static_cast<const ::boost::asio::execution_context*>(&context);
  if (!is_watched(base)) return;
  handler.counted_ = true;
  if (std::strcmp(object_type, "io_context") == 0) {
    bump(queued);
  } else if (std::strcmp(object_type, "strand_executor") == 0 || std::strcmp(object_type, "strand") == 0) {
    bump(strand);
  } else if (std::strcmp(object_type, "deadline_timer") == 0) {
    bump(timers);
  } else if (std::strcmp(object_type, "socket") == 0 || std::strcmp(object_type, "descriptor") == 0) {
    bump(sockets);
  } else if (std::strcmp(object_type, "thread_pool") == 0) {
    bump(pool);
  } else {
    bump(other);
  }
}

template <class Handler>
void completion(Handler& handler) {
  completing_watched = handler.counted_;
}

template <class... Args>
void invocation(const Args&...) {
  if (completing_watched) bump(run);
  completing_watched = false;
}

template <class... Args>
void ignore(const Args&...) {}

}  // namespace detail

// Counts the handlers of `context` (an io_context or a thread pool) from now on.
template <class Context>
void watch(Context& context) {
  const auto* base = static_cast<const ::boost::asio::execution_context*>(&context);
  for (auto& slot : detail::watched) {
    const void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, base)) return;
  }
}

inline Counts counts() {
  using namespace detail;
  return Counts{queued.load(), strand.load(), timers.load(), sockets.load(), pool.load(), other.load(), run.load()};
}

inline Counts operator-(const Counts& a, const Counts& b) {
  return Counts{a.queued - b.queued, a.strand - b.strand, a.timers - b.timers, a.sockets - b.sockets,
                a.pool - b.pool,     a.other - b.other,   a.run - b.run};
}

}  // namespace tre::asio_counts

#define BOOST_ASIO_INHERIT_TRACKED_HANDLER : public ::tre::asio_counts::detail::Tracked
#define BOOST_ASIO_ALSO_INHERIT_TRACKED_HANDLER , public ::tre::asio_counts::detail::Tracked
#define BOOST_ASIO_HANDLER_TRACKING_INIT (void)0
#define BOOST_ASIO_HANDLER_LOCATION(args) (void)0
#define BOOST_ASIO_HANDLER_CREATION(args) ::tre::asio_counts::detail::creation args
#define BOOST_ASIO_HANDLER_COMPLETION(args) ::tre::asio_counts::detail::completion args
#define BOOST_ASIO_HANDLER_INVOCATION_BEGIN(args) ::tre::asio_counts::detail::invocation args
#define BOOST_ASIO_HANDLER_INVOCATION_END (void)0
#define BOOST_ASIO_HANDLER_OPERATION(args) ::tre::asio_counts::detail::ignore args
#define BOOST_ASIO_HANDLER_REACTOR_REGISTRATION(args) ::tre::asio_counts::detail::ignore args
#define BOOST_ASIO_HANDLER_REACTOR_DEREGISTRATION(args) ::tre::asio_counts::detail::ignore args
#define BOOST_ASIO_HANDLER_REACTOR_READ_EVENT 1
#define BOOST_ASIO_HANDLER_REACTOR_WRITE_EVENT 2
#define BOOST_ASIO_HANDLER_REACTOR_ERROR_EVENT 4
#define BOOST_ASIO_HANDLER_REACTOR_EVENTS(args) ::tre::asio_counts::detail::ignore args
#define BOOST_ASIO_HANDLER_REACTOR_OPERATION(args) ::tre::asio_counts::detail::ignore args

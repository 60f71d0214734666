#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tre::desktop {
namespace {
using namespace std::chrono_literals;

TEST(Handover, WireFormRoundTripsAndRefusesAnythingElse) {
  const Handover h{{"/usr/bin/trelon-acars", "trelon-acars://auth/callback?code=x", ""}, "/home/pilot"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  const Handover with_token{{"/usr/bin/trelon-acars"}, "/", "gnome-shell/Trelon ACARS/1234-5-host_TIME42"};
  EXPECT_EQ(decode_handover(encode_handover(with_token)), with_token);

  const std::string good = encode_handover(h);
  struct Case {
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {encode_handover({{"/bin/a", "x"}, "/"}).substr(0, 30), "last field not ended"},
      {"x" + good, "no header"},
      {std::string("trelon-acars handover 1\0/\0a\0", 28), "older version"},
      {std::string("trelon-acars handover 9\0\0/\0a\0", 29), "unknown version"},
      {good.substr(0, 24) + std::string("\0/home\0", 7), "no program path"},
      {good.substr(0, 24), "nothing after the header"},
      {good + std::string(kMaxHandoverBytes, 'a') + '\0', "too long"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_handover(c.bytes)) << c.why;
}

TEST(Handover, ActivationTokenFromTheLaunchEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string token;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"XDG_ACTIVATION_TOKEN", "wayland-1"}, {"DESKTOP_STARTUP_ID", "x11_TIME5"}}, "wayland-1"},
      {{{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "x11_TIME5"}}, "x11_TIME5"},
      {{{"DESKTOP_STARTUP_ID", "bad\ttoken"}}, ""},
      {{{"XDG_ACTIVATION_TOKEN", std::string(2000, 'a')}}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(launch_activation_token(env), c.token);
  }
}

// The main thread of these tests: hand-overs queue here and the test waits for them.
class Inbox {
 public:
  MainThreadPoster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      fn();  // appends to received_ through the callback below
      cv_.notify_all();
    };
  }
  std::function<void(Handover)> sink() {
    return [this](Handover h) { received_.push_back(std::move(h)); };  // runs under mutex_
  }
  // Waits until `n` hand-overs arrived (bounded, so a fault fails instead of hanging).
  std::deque<Handover> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return received_.size() >= n; });
    return received_;
  }
  std::deque<Handover> now() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Handover> received_;
};

InstanceOptions options_in(const std::filesystem::path& base, std::chrono::milliseconds limit = 10s) {
  InstanceOptions o;
  o.folder = base / "instance";
  o.timing.handover_limit = limit;
  o.timing.retry_interval = 5ms;
  return o;
}

// Connects to the running instance's socket as a raw client (`flags` added to the socket's type);
// -1 on failure.
int raw_connect(const std::filesystem::path& folder, int flags = 0) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  testing::TempDir tmp;
  Inbox inbox;
  auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->guard);
  first->guard->listen(inbox.poster(), inbox.sink());

  const Handover mine{{"/bin/a", "trelon-acars://auth/callback?code=x"}, "/home/pilot"};
  auto second = claim_single_instance(options_in(tmp.path()), mine);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->guard);
  EXPECT_TRUE(second->delivered);
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], mine);
}

TEST(SingleInstance, BadCallersAreDroppedAndTheNextOneIsServed) {
  testing::TempDir tmp;
  Inbox inbox;
  auto opts = options_in(tmp.path(), 200ms);
  auto first = claim_single_instance(opts, {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  first->guard->listen(inbox.poster(), inbox.sink());

  // A caller that says nothing and never closes: dropped once the hand-over limit passes.
  const int silent = raw_connect(opts.folder);
  ASSERT_GE(silent, 0);
  // A malformed message.
  const int garbage = raw_connect(opts.folder);
  ASSERT_GE(garbage, 0);
  ASSERT_EQ(write(garbage, "hello", 5), 5);
  shutdown(garbage, SHUT_WR);
  // An oversized one: the listener stops reading it past the cap.
  const int huge = raw_connect(opts.folder);
  ASSERT_GE(huge, 0);
  std::thread flood([huge] {
    const std::string chunk(4096, 'a');
    for (std::size_t sent = 0; sent <= kMaxHandoverBytes + chunk.size();) {
      const ssize_t n = send(huge, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(huge, SHUT_WR);
  });

  // Served while the others are still pending.
  auto good = claim_single_instance(options_in(tmp.path()), {{"/bin/a", "--minimized"}, "/tmp"});
  flood.join();
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->delivered);
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"/bin/a", "--minimized"}));

  // The dropped callers got no acceptance; the silent one is closed once its time is up.
  char answer = 0;
  EXPECT_LE(read(garbage, &answer, 1), 0);
  timeval guard{20, 0};  // a listener that never drops it fails here instead of hanging
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  EXPECT_EQ(read(silent, &answer, 1), 0);
  close(silent);
  close(garbage);
  close(huge);
}

TEST(SingleInstance, CallersOfAnotherUserAreRefused) {
  testing::TempDir tmp;
  Inbox inbox;
  auto opts = options_in(tmp.path(), 500ms);
  opts.peer_uid = getuid() + 4242;  // the listener expects someone else
  auto first = claim_single_instance(opts, {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  first->guard->listen(inbox.poster(), inbox.sink());

  auto second = claim_single_instance(options_in(tmp.path(), 500ms), {{"/bin/a"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->guard);
  EXPECT_FALSE(second->delivered);
  EXPECT_TRUE(inbox.now().empty());
}

TEST(SingleInstance, AListenerOfAnotherUserIsNotGivenTheArguments) {
  testing::TempDir tmp;
  Inbox inbox;
  auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  first->guard->listen(inbox.poster(), inbox.sink());

  auto opts = options_in(tmp.path(), 500ms);
  opts.peer_uid = getuid() + 4242;  // the caller expects someone else on the socket
  auto second = claim_single_instance(opts, {{"/bin/a", "secret"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->delivered);
  // Nothing was sent: a well-formed hand-over would have arrived by the time this one does.
  auto third = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(third && third->delivered);
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"/bin/a"});
}

TEST(SingleInstance, GivesUpWhenTheRunningInstanceNeverListens) {
  testing::TempDir tmp;
  auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  // Not listening: the socket exists but nobody accepts, so the caller gets no answer in time.
  auto second = claim_single_instance(options_in(tmp.path(), 100ms), {{"/bin/a"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->guard);
  EXPECT_FALSE(second->delivered);
}

TEST(SingleInstance, GivesUpWhenTheRunningInstancesQueueIsFull) {
  testing::TempDir tmp;
  auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  // Earlier launches fill the socket's queue of pending connections while the running instance
  // accepts none (still starting up, or stuck).
  std::vector<int> queued;
  for (int i = 0; i < 256; ++i) {
    const int fd = raw_connect(tmp.path() / "instance", SOCK_NONBLOCK);
    if (fd < 0) break;
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 256u) << "the queue never filled";

  // The next launch still ends within its hand-over limit instead of waiting for a place.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<InstanceClaim>> second;
  std::thread launch([&] {
    auto r = claim_single_instance(options_in(tmp.path(), 100ms), {{"/bin/a"}, "/"});
    std::lock_guard lock(mutex);
    second.emplace(std::move(r));
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 20s, [&] { return second.has_value(); });  // bounded: a fault fails, not hangs
  }
  const bool returned = [&] {
    std::lock_guard lock(mutex);
    return second.has_value();
  }();
  if (!returned) first->guard.reset();  // closing the socket releases a launch stuck in it
  launch.join();
  for (int fd : queued) close(fd);
  ASSERT_TRUE(returned);
  ASSERT_TRUE(*second);
  EXPECT_FALSE((*second)->guard);
  EXPECT_FALSE((*second)->delivered);
}

TEST(SingleInstance, TheLockComesFreeWhenTheFirstEnds) {
  testing::TempDir tmp;
  {
    auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
    ASSERT_TRUE(first && first->guard);
  }
  auto next = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->guard);
}

TEST(SingleInstance, AnUnsafeFolderIsAnError) {
  testing::TempDir tmp;
  auto opts = options_in(tmp.path());
  symlink(tmp.path().c_str(), opts.folder.c_str());
  auto r = claim_single_instance(opts, {{"/bin/a"}, "/"});
  EXPECT_FALSE(r);
}

TEST(SingleInstance, ALockFileOfAnotherUserIsAnError) {
  // Left behind while the folder was open to others (it is closed again on the way in): whoever
  // owns it could hold its lock for good and keep the program from ever starting.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::TempDir tmp;
  auto opts = options_in(tmp.path());
  ASSERT_EQ(mkdir(opts.folder.c_str(), 0777), 0);
  chmod(opts.folder.c_str(), 0777);
  const auto lock = opts.folder / "instance.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);

  auto r = claim_single_instance(opts, {{"/bin/a"}, "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("another user"), std::string::npos) << r.error().message;
}

TEST(SingleInstance, AnOversizedLaunchStillBringsTheWindowForward) {
  testing::TempDir tmp;
  Inbox inbox;
  auto first = claim_single_instance(options_in(tmp.path()), {{"/bin/a"}, "/"});
  ASSERT_TRUE(first && first->guard);
  first->guard->listen(inbox.poster(), inbox.sink());
  auto second = claim_single_instance(options_in(tmp.path()),
                                      {{"/bin/a", std::string(kMaxHandoverBytes, 'x')}, "/home"});
  ASSERT_TRUE(second && second->delivered);
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"/bin/a"});
}

}  // namespace
}  // namespace tre::desktop

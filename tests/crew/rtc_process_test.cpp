// The host in another process: killed with SIGKILL (webrtcbin never reports such a peer), the
// guest notices through the link's silence limit, starts reconnecting, and links again once a
// host answers in the session's mailbox.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "signal_test_support.hpp"

extern char** environ;

namespace tre::crew {
namespace {

using rtctest::link_open;

class HostProcess {
 public:
  bool start(const std::string& base_url, const std::string& token, const std::string& id) {
    std::vector<std::string> args = {CREW_RTC_HOST_HELPER, base_url, token, id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid_, CREW_RTC_HOST_HELPER, nullptr, nullptr, argv.data(), environ) == 0;
  }
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~HostProcess() { kill_hard(); }

 private:
  pid_t pid_ = -1;
};

TEST(HostProcess, AKilledHostIsNoticedAndTheGuestLinksAgainWhenItIsBack) {
  testing::Airline airline;
  // The host's identity at the service is its access token; the helper process uses it as is.
  const std::string token = airline.server.issue_access_token();
  airline.server.crew_sessions().name_pilot(token, "Ana", 1001);
  net::HttpRequest create("POST", testing::api_path("/crew/sessions").insert(0, airline.server.base_url()),
                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                          create_body("Test Jet", crewcore::find_embedded_profile("Test Jet").name, std::nullopt, {}).dump());
  auto created = airline.http->perform(create);
  ASSERT_TRUE(created && created->status / 100 == 2);
  auto view = read_session_view(*json::parse_strict(created->body));
  ASSERT_TRUE(view);

  HostProcess host;
  ASSERT_TRUE(host.start(airline.server.base_url(), token, view->id));
  // The host is a process of its own that starts its WebRTC stack only now; on a crowded machine
  // that alone can outlast the first link's usual deadline, after which the guest would give the
  // session up before the test has seen anything it is about. Each attempt may take as long as
  // the test waits for it.
  RtcTimings patient;
  patient.attempt_deadline = std::chrono::seconds(60);
  auto guest = rtctest::make_station(airline, "Ben", 1002, {}, patient);
  ASSERT_TRUE(rt::block_on(airline.runtime, guest.manager->crew_join(view->code)));
  ASSERT_TRUE(guest.log->wait_for([](const auto& s) { return link_open(s, 0); })) << "no link to the host";

  const std::size_t before_kill = guest.log->size();
  host.kill_hard();
  auto lost = guest.log->wait_for([](const auto& s) { return s && s->reconnecting; }, before_kill);
  ASSERT_TRUE(lost) << "the dead host was not noticed";

  const std::size_t before_back = guest.log->size();
  HostProcess again;
  ASSERT_TRUE(again.start(airline.server.base_url(), token, view->id));
  auto back = guest.log->wait_for([](const auto& s) { return s && !s->reconnecting && link_open(s, 0); }, before_back);
  ASSERT_TRUE(back) << "the guest did not link to the host again";
  EXPECT_FALSE(back->runtime.ended);

  (void)rt::block_on(airline.runtime, guest.manager->crew_leave());
}

}  // namespace
}  // namespace tre::crew

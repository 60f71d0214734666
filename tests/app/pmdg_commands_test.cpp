// The PMDG 777 options commands through the command bridge: what the page sends and reads back,
// answered from the blocking pool rather than the calling (main) thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "app/pmdg_commands.hpp"
#include "core/runtime.hpp"

namespace tre::app {
namespace {

namespace stdfs = std::filesystem;

std::string run(CommandBridge& bridge, std::string name, std::string args) {
  auto answer = std::make_shared<std::promise<Answer>>();
  CommandMessage msg{std::move(name), json::Json::parse(args),
                     Reply([answer](Answer a) { answer->set_value(std::move(a)); })};
  EXPECT_TRUE(bridge.dispatch(msg));
  auto future = answer->get_future();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  Answer got = future.get();
  return got ? "ok " + *got : "err " + got.error().message;
}

TEST(PmdgCommands, StatusAndEnableAnswerFromTheOptionsFile) {
  const stdfs::path root = stdfs::temp_directory_path() / ("trelon-pmdg-bridge-" + std::to_string(::getpid()));
  const stdfs::path file = root / "Roaming" / "Microsoft Flight Simulator 2024" / "WASM" / "MSFS2024" /
                           "pmdg-aircraft-77f" / "work" / "777_Options.ini";
  std::mutex seen_mutex;
  std::set<std::thread::id> seen;  // the threads that looked at the environment
  sim::pmdg::PmdgOptionsEnv env{[&](const char* name) -> std::optional<std::string> {
                                  {
                                    std::lock_guard lock(seen_mutex);
                                    seen.insert(std::this_thread::get_id());
                                  }
                                  if (std::string_view(name) == "APPDATA") return (root / "Roaming").string();
                                  return std::nullopt;
                                },
                                [] { return std::time_t{1'700'000'000}; }};
  rt::Runtime runtime(1, 1);
  CommandBridge bridge;
  add_pmdg_commands(bridge, runtime, env);

  const std::string path = R"("path":"WASM\\MSFS2024\\pmdg-aircraft-77f\\work\\777_Options.ini")";
  EXPECT_EQ(run(bridge, "crew_pmdg_status", R"({"title":"Boeing 737"})"), R"(ok {"state":"notPmdg","path":null})");
  EXPECT_EQ(run(bridge, "crew_pmdg_status", R"({"title":"PMDG 777F"})"), R"(ok {"state":"notFound",)" + path + "}");
  EXPECT_TRUE(run(bridge, "crew_pmdg_enable", R"({"title":"PMDG 777F"})")
                  .starts_with("err The 777 options file was not found."));
  EXPECT_EQ(run(bridge, "crew_pmdg_status", "{}"),
            "err invalid args `title` for command `crew_pmdg_status`: command crew_pmdg_status missing required key "
            "title");

  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "[SDK]\nEnableDataBroadcast=0\n";
  EXPECT_EQ(run(bridge, "crew_pmdg_status", R"({"title":"PMDG 777F"})"), R"(ok {"state":"disabled",)" + path + "}");
  EXPECT_EQ(run(bridge, "crew_pmdg_enable", R"({"title":"PMDG 777F"})"), R"(ok {"state":"enabled",)" + path + "}");
  EXPECT_EQ(run(bridge, "crew_pmdg_status", R"({"title":"PMDG 777F"})"), R"(ok {"state":"enabled",)" + path + "}");
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_FALSE(seen.empty());
    EXPECT_FALSE(seen.contains(std::this_thread::get_id())) << "the file work ran on the calling thread";
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tre::app

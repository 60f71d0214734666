// docs/formats/stand-in-control.md: the page's session, replayed line by line over the stand-in
// SimConnect's control socket, gets exactly the page's answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "fakes/simconnect/fake_simconnect_control.hpp"
#include "format_page.hpp"

namespace tre::testing {
namespace {

TEST(StandInControlPage, SessionGetsThePagesAnswers) {
  fake_sc::reset();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("stand-in-page-" + std::to_string(::getpid()))).string();
  ASSERT_TRUE(fake_sc::serve_control(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const auto lines = example_lines(format_example("stand-in-control.md", "session"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    if (line.rfind("> ", 0) == 0) {
      const std::string command = line.substr(2) + "\n";
      ASSERT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
      continue;
    }
    ASSERT_EQ(line.rfind("< ", 0), 0u) << line;
    std::string answer;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    EXPECT_EQ(answer, line.substr(2));
  }
  ::close(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tre::testing

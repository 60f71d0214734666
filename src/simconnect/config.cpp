#include "simconnect/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "simconnect/endpoint.hpp"

namespace tre::simconnect {
namespace fs = std::filesystem;
namespace {

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "[SimConnect]" is index 0; "[SimConnect.N]" is N; anything else is no section of ours.
std::optional<std::uint32_t> section_index(const std::string& name) {
  const std::string n = lower(name);
  if (n == "simconnect") return 0;
  if (!n.starts_with("simconnect.")) return std::nullopt;
  std::uint32_t index = 0;
  const char* begin = n.data() + 11;
  const char* end = n.data() + n.size();
  auto [at, ec] = std::from_chars(begin, end, index);
  if (ec != std::errc{} || at != end || begin == end) return std::nullopt;
  return index;
}

}  // namespace

Endpoint default_endpoint() { return Endpoint{false, kDefaultAddress, kDefaultPort}; }

std::optional<Endpoint> parse_client_config(const std::string& text, std::uint32_t index) {
  // Windows editors start a UTF-8 file with a byte-order mark: it belongs to no line.
  std::istringstream in(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
  std::string line;
  bool inside = false;
  bool found = false;
  std::string protocol, address, port;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      if (found && inside) break;  // the section ended
      const auto close = t.find(']');
      const auto got = close == std::string::npos ? std::nullopt : section_index(trim(t.substr(1, close - 1)));
      inside = got && *got == index;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(trim(t.substr(0, eq)));
    const std::string value = trim(t.substr(eq + 1));
    if (key == "protocol") protocol = lower(value);
    else if (key == "address") address = value;
    else if (key == "port") port = value;
  }
  if (!found) return std::nullopt;
  Endpoint out = default_endpoint();
  if (protocol == "ipv6") {
    out.ipv6 = true;
    out.address = "::1";
  } else if (!protocol.empty() && protocol != "ipv4" && protocol != "auto") {
    return std::nullopt;
  }
  if (!address.empty()) out.address = address;
  if (!port.empty()) {
    unsigned value = 0;
    auto [at, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || at != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::vector<fs::path> config_files(const std::optional<fs::path>& library_folder, const ConfigEnv& env) {
  std::vector<fs::path> out;
  if (library_folder) out.push_back(*library_folder / "SimConnect.cfg");
  auto read = [&](const char* name) -> std::optional<fs::path> {
    auto value = env ? env(name) : std::nullopt;
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  std::optional<fs::path> home = read("XDG_CONFIG_HOME");
  if (!home) {
    if (auto h = read("HOME")) home = *h / ".config";
  }
  if (home) out.push_back(*home / TRELON_APP_ID / "SimConnect.cfg");
  return out;
}

std::optional<std::string> read_config_file(const fs::path& file) {
  // Non-blocking, so that a FIFO put there cannot hold the link; only a regular file is read, and
  // its size is checked before reading, so that a device such as /dev/zero is never read at all.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxConfigBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

Endpoint find_endpoint(const std::vector<fs::path>& files, std::uint32_t index) {
  for (const auto& file : files) {
    auto text = read_config_file(file);
    if (!text) continue;
    if (auto endpoint = parse_client_config(*text, index)) return *endpoint;
  }
  return default_endpoint();
}

}  // namespace tre::simconnect

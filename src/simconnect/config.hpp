#pragma once
// Where our SimConnect client connects: the client configuration in the SDK's SimConnect.cfg form
// ([SimConnect] or [SimConnect.N] sections with Protocol, Address and Port), looked for beside the
// library and then in the program's configuration folder; without one (or without a usable section)
// IPv4 on 127.0.0.1 and the port of endpoint.hpp, which the module installer enters in the
// simulator's SimConnect.xml.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tre::simconnect {

struct Endpoint {
  bool ipv6 = false;
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint default_endpoint();

// The section for configuration index `index` of one SimConnect.cfg's text; none when the text has
// no such section, or when it names a protocol we cannot speak (Pipe: named pipes stay inside
// Windows). Index 0 reads [SimConnect] and [SimConnect.0]. Empty values take the defaults. A UTF-8
// byte-order mark at the start is skipped. The address may be a literal or a host name (resolved
// when connecting).
std::optional<Endpoint> parse_client_config(const std::string& text, std::uint32_t index);

// Reads one environment variable; none when unset.
using ConfigEnv = std::function<std::optional<std::string>(const char* name)>;

// The files looked at, in order: beside the library, then the program's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config, joined with the application id; relative values ignored).
std::vector<std::filesystem::path> config_files(const std::optional<std::filesystem::path>& library_folder,
                                                const ConfigEnv& env);

// A real configuration is a few lines: a larger file is no configuration of ours.
inline constexpr std::uint64_t kMaxConfigBytes = 65536;

// The text of one configuration file: a regular file of at most kMaxConfigBytes, opened without
// waiting (a FIFO or a device is never read); none otherwise.
std::optional<std::string> read_config_file(const std::filesystem::path& file);

// The first file that exists and has a usable section for `index` decides; otherwise the default.
Endpoint find_endpoint(const std::vector<std::filesystem::path>& files, std::uint32_t index);

}  // namespace tre::simconnect

#pragma once
// The simulator's SimConnect server settings, SimConnect.xml, beside its UserCfg.opt (the
// simulator's roaming folder). Our SimConnect client reaches the simulator over TCP on loopback, so
// the module installer makes sure the file holds one IPv4 server entry on our address and port:
// added once (an entry on that protocol and port, enabled or not, counts as there), every other
// byte of the file kept, the untouched file backed up once to "SimConnect.xml.trelon-backup",
// and the new text written through a temporary file and a rename. A missing file is created in the
// documented form holding only our entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tre::sim {

inline constexpr std::string_view kSimConnectXml = "SimConnect.xml";
inline constexpr std::string_view kSimConnectXmlBackup = "SimConnect.xml.trelon-backup";

// A new SimConnect.xml holding our entry.
std::string new_simconnect_xml();

// The text with our entry added before the closing "</SimBase.Document>", in the file's own line
// ending and indentation; none when the text already has an IPv4 entry on our port. A text without
// the closing tag is not ours to guess at: an error.
Result<std::optional<std::string>> add_server_entry(std::string_view text);

// Whether the text holds an IPv4 server entry on our port (comments and CDATA sections do not
// count), and whether every such entry is switched off (<Disabled>True</Disabled>).
enum class ServerEntry { Missing, Enabled, Disabled };
ServerEntry server_entry(std::string_view text);

// Disabled: an entry on our protocol and port is there but switched off, by the pilot or another
// program; it is left as it is, and the simulator does not listen there.
enum class XmlChange { Unchanged, Added, Created, Disabled };

// Why a file was left without our entry: its text is no SimConnect.xml we can read (no closing
// </SimBase.Document> outside comments and CDATA), something other than a regular file stands in
// its place (a folder, a FIFO), or the file itself could not be read or written.
enum class XmlFailure { NotXml, NotFile, File };
struct XmlError {
  XmlFailure failure = XmlFailure::File;
  std::string message;
  bool operator==(const XmlError&) const = default;
};

// Brings one SimConnect.xml (it need not exist) to hold our entry.
Result<XmlChange, XmlError> ensure_server_entry(const std::filesystem::path& file);

}  // namespace tre::sim

#include "sim/installers/simconnect_xml.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "crewcore/builtin_profiles.hpp"
#include "simconnect/endpoint.hpp"

namespace tre::sim {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpen = "<SimConnect.Comm>";
constexpr std::string_view kClose = "</SimConnect.Comm>";
constexpr std::string_view kDocumentClose = "</SimBase.Document>";
constexpr int kMaxClients = 64;
constexpr int kMaxRecvSize = 41088;

// The entry's lines (without indentation or line ends); the first is a comment naming us.
std::vector<std::string> entry_lines() {
  return {
      "<!-- Trelon ACARS: its SimConnect client on this machine -->",
      std::string(kOpen),
      "\t<Disabled>False</Disabled>",
      "\t<Protocol>IPv4</Protocol>",
      "\t<Scope>local</Scope>",
      fmt::format("\t<Address>{}</Address>", simconnect::kDefaultAddress),
      fmt::format("\t<Port>{}</Port>", simconnect::kDefaultPort),
      fmt::format("\t<MaxClients>{}</MaxClients>", kMaxClients),
      fmt::format("\t<MaxRecvSize>{}</MaxRecvSize>", kMaxRecvSize),
      std::string(kClose),
  };
}

// `lines` indented by `indent` (a leading tab in a line becomes one more `unit`), each ended by `nl`.
std::string render(const std::vector<std::string>& lines, std::string_view indent, std::string_view unit,
                   std::string_view nl) {
  std::string out;
  for (const auto& line : lines) {
    out += indent;
    std::string_view text = line;
    if (text.starts_with('\t')) {
      out += unit;
      text.remove_prefix(1);
    }
    out += text;
    out += nl;
  }
  return out;
}

// The text with every comment and every CDATA section blanked (same length, so places found in it
// are places in the text), so that a commented-out entry is not taken for a live one and neither
// is markup quoted as character data. Whichever opens first is skipped whole before the other is
// looked for: a "<!--" inside a CDATA section starts no comment, and a "<![CDATA[" inside a comment
// starts no section. One left open runs to the end of the text.
std::string without_comments_and_cdata(std::string_view text) {
  constexpr std::string_view kComment = "<!--";
  constexpr std::string_view kCommentEnd = "-->";
  constexpr std::string_view kCdata = "<![CDATA[";
  constexpr std::string_view kCdataEnd = "]]>";
  std::string out(text);
  std::size_t at = 0;
  for (;;) {
    const auto comment = out.find(kComment, at);
    const auto cdata = out.find(kCdata, at);
    const std::size_t start = std::min(comment, cdata);
    if (start == std::string::npos) break;
    const bool is_comment = start == comment;
    const std::string_view opener = is_comment ? kComment : kCdata;
    const std::string_view closer = is_comment ? kCommentEnd : kCdataEnd;
    const auto end = out.find(closer, start + opener.size());
    const std::size_t stop = end == std::string::npos ? out.size() : end + closer.size();
    for (std::size_t i = start; i < stop; ++i) out[i] = ' ';
    at = stop;
  }
  return out;
}

std::optional<std::string_view> element(std::string_view block, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto start = block.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = block.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return utf8::trim(block.substr(start + open.size(), end - start - open.size()));
}

}  // namespace

ServerEntry server_entry(std::string_view text) {
  const std::string plain = without_comments_and_cdata(text);
  const std::string port = std::to_string(simconnect::kDefaultPort);
  std::string_view rest = plain;
  ServerEntry found = ServerEntry::Missing;
  for (;;) {
    const auto open = rest.find(kOpen);
    if (open == std::string_view::npos) return found;
    const auto close = rest.find(kClose, open);
    if (close == std::string_view::npos) return found;
    const std::string_view block = rest.substr(open, close - open);
    const auto protocol = element(block, "Protocol");
    if (protocol && crewcore::ascii_lowercase(*protocol) == "ipv4" && element(block, "Port") == port) {
      const auto disabled = element(block, "Disabled");
      if (!disabled || crewcore::ascii_lowercase(*disabled) != "true") return ServerEntry::Enabled;
      found = ServerEntry::Disabled;
    }
    rest = rest.substr(close + kClose.size());
  }
}

namespace {

bool has_our_entry(std::string_view text) { return server_entry(text) != ServerEntry::Missing; }

// The white space at the start of the line holding `at`.
std::string_view line_indent(std::string_view text, std::size_t at) {
  const auto nl = text.rfind('\n', at);
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

}  // namespace

std::string new_simconnect_xml() {
  constexpr std::string_view nl = "\r\n";
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"Windows-1252\"?>{0}"
      "<SimBase.Document Type=\"SimConnect\" version=\"1,0\">{0}"
      "    <Descr>SimConnect Server Configuration</Descr>{0}"
      "    <Filename>SimConnect.xml</Filename>{0}"
      "    <Disabled>False</Disabled>{0}",
      nl);
  out += render(entry_lines(), "    ", "    ", nl);
  out += kDocumentClose;
  out += nl;
  return out;
}

Result<std::optional<std::string>> add_server_entry(std::string_view text) {
  if (has_our_entry(text)) return std::optional<std::string>();
  // Tags inside comments and CDATA are no tags: the entry must not land in a commented-out closing tag.
  const std::string plain = without_comments_and_cdata(text);
  const auto close = plain.rfind(kDocumentClose);
  if (close == std::string_view::npos) return fail("SimConnect.xml has no closing </SimBase.Document>.");
  const std::string_view nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  // Indented like the file's first entry (or its first element), one level in for the fields.
  const auto sample = plain.find(kOpen);
  const auto first_element = plain.find('<', plain.find("<SimBase.Document") + 1);
  std::string_view indent = "    ";
  if (sample != std::string_view::npos) {
    indent = line_indent(text, sample);
  } else if (first_element != std::string_view::npos && first_element < close) {
    indent = line_indent(text, first_element);
  }
  const std::string_view unit = indent.starts_with('\t') ? "\t" : "    ";

  // Inserted at the start of the closing tag's line when nothing else stands before it there.
  std::size_t at = close;
  std::string lead;
  const std::string_view before = line_indent(text, close);
  const auto line_start = static_cast<std::size_t>(before.data() - text.data());
  if (line_start + before.size() == close && line_start > 0) {
    at = line_start;
  } else {
    lead = nl;
  }
  std::string out(text.substr(0, at));
  out += lead;
  out += render(entry_lines(), indent, unit, nl);
  out += text.substr(at);
  return std::optional<std::string>(std::move(out));
}

Result<XmlChange, XmlError> ensure_server_entry(const fs::path& file) {
  auto file_error = [](Error e) { return XmlError{XmlFailure::File, std::move(e.message)}; };
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return XmlError{XmlFailure::File, fmt::format("Could not read {}.", file.string())};
  }
  if (!fs::exists(status)) {
    if (auto written = tre::fs::write_file_atomic(file, new_simconnect_xml()); !written) {
      return file_error(written.error());
    }
    return XmlChange::Created;
  }
  // A folder, FIFO or device in its place (itself or where its link points) holds no settings to
  // edit; it is never opened, and the pilot is told what stands there rather than to check that
  // a file can be written.
  const auto target = fs::status(file, ec);
  if (!ec && fs::exists(target) && !fs::is_regular_file(target)) {
    return XmlError{XmlFailure::NotFile, fmt::format("{} is not a regular file.", file.string())};
  }
  auto text = tre::fs::read_file(file);
  if (!text) return file_error(text.error());
  auto updated = add_server_entry(*text);
  if (!updated) return XmlError{XmlFailure::NotXml, std::move(updated.error().message)};
  if (!*updated) return server_entry(*text) == ServerEntry::Disabled ? XmlChange::Disabled : XmlChange::Unchanged;
  // Without a backup the pilot could not go back to the file as it was: leave it.
  // Made once, before the first change, and never replaced: an existing backup already holds the
  // file as it was before we first touched it.
  if (auto backup = tre::fs::write_new_file(file.parent_path() / kSimConnectXmlBackup, *text); !backup) {
    return file_error(backup.error());
  }
  if (auto written = tre::fs::write_file_atomic(file, **updated); !written) return file_error(written.error());
  return XmlChange::Added;
}

}  // namespace tre::sim

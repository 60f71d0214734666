#include "sim/installers/vpilot_xml.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tre::sim {

namespace {

constexpr std::string_view kBlockOpen = "<ModelMatchingConfig>";
constexpr std::string_view kBlockClose = "</ModelMatchingConfig>";
constexpr std::string_view kTypeOpen = "<SimulatorType>";
constexpr std::string_view kTypeClose = "</SimulatorType>";
constexpr std::string_view kListTag = "<CustomModelMatchRuleSets";
constexpr std::string_view kListClose = "</CustomModelMatchRuleSets>";
constexpr std::string_view kEntryOpen = "<string>";
constexpr std::string_view kEntryClose = "</string>";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii_alnum(std::string_view text) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The client's own rule files, whatever folder and letter case an entry names them with.
bool is_our_rule_file(std::string_view entry) {
  const auto slash = entry.find_last_of("\\/");
  const std::string name = ascii_lower(slash == std::string_view::npos ? entry : entry.substr(slash + 1));
  if (name == "trelonair.vmr") return true;
  return name.starts_with("trelonair-") && name.ends_with(".vmr");
}

std::optional<std::string> block_type(std::string_view block) {
  auto type = xml_element_text(block, kTypeOpen, kTypeClose);
  if (!type) return std::nullopt;
  return std::string(utf8::trim(*type));
}

// The block with its rule-file list replaced by one that starts with `path`; none when the block
// has no list or a malformed one.
std::optional<std::string> rewrite_block(std::string_view block, const std::string& path, std::string_view nl) {
  const auto tag = block.find(kListTag);
  if (tag == std::string_view::npos) return std::nullopt;
  const auto gt = block.find('>', tag);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view content;
  std::size_t end = gt + 1;
  if (block[gt - 1] != '/') {
    const auto close = block.find(kListClose, gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    content = block.substr(gt + 1, close - gt - 1);
    end = close + kListClose.size();
  }

  std::vector<std::string> entries{path};
  for (std::size_t at = 0;;) {
    const auto open = content.find(kEntryOpen, at);
    if (open == std::string_view::npos) break;
    const auto close = content.find(kEntryClose, open + kEntryOpen.size());
    if (close == std::string_view::npos) break;
    const auto from = open + kEntryOpen.size();
    std::string entry = xml_unescape(utf8::trim(content.substr(from, close - from)));
    at = close + kEntryClose.size();
    if (is_our_rule_file(entry)) continue;
    bool repeated = false;
    for (const auto& kept : entries) repeated = repeated || ascii_iequal(kept, entry);
    if (!repeated) entries.push_back(std::move(entry));
  }

  const auto line_start = block.rfind('\n', tag);
  const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t indent_end = from;
  while (indent_end < tag && (block[indent_end] == ' ' || block[indent_end] == '\t')) ++indent_end;
  const std::string_view indent = block.substr(from, indent_end - from);

  std::string out(block.substr(0, tag));
  out += "<CustomModelMatchRuleSets>";
  out += nl;
  for (const auto& entry : entries) {
    out += fmt::format("{}  <string>{}</string>{}", indent, xml_escape(entry), nl);
  }
  out += indent;
  out += kListClose;
  out += block.substr(end);
  return out;
}

}  // namespace

std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view open,
                                                 std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(from, end - from);
}

std::vector<std::string_view> xml_elements(std::string_view text, std::string_view start) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto begin = text.find(start, at);
    if (begin == std::string_view::npos) break;
    const auto gt = text.find('>', begin + start.size());
    if (gt == std::string_view::npos) break;
    out.push_back(text.substr(begin, gt - begin));
    at = gt;
  }
  return out;
}

std::optional<std::string> xml_attribute(std::string_view element, std::string_view name) {
  const std::string pattern = fmt::format(" {}=\"", name);
  const auto at = element.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + pattern.size();
  const auto end = element.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(element.substr(from, end - from));
}

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

std::optional<ModelMatchRule> parse_model_match_rules(std::string_view element) {
  auto names = xml_attribute(element, "ModelName");
  auto type = xml_attribute(element, "TypeCode");
  if (!names || !type) return std::nullopt;
  ModelMatchRule rule;
  rule.type_code = std::move(*type);
  std::string_view rest = *names;
  for (;;) {
    const auto sep = rest.find("//");
    const std::string_view name = utf8::trim(rest.substr(0, sep));
    if (!name.empty()) rule.model_names.emplace_back(name);
    if (sep == std::string_view::npos) break;
    rest = rest.substr(sep + 2);
  }
  auto prefix = xml_attribute(element, "CallsignPrefix");
  if (prefix && !prefix->empty()) rule.callsign_prefix = std::move(*prefix);
  return rule;
}

std::vector<ModelMatchRule> parse_rule_set(std::string_view text) {
  std::vector<ModelMatchRule> rules;
  for (auto element : xml_elements(text, "<ModelMatchRule ")) {
    if (auto rule = parse_model_match_rules(element)) rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string build_rule_file(const std::vector<ModelMatchRule>& rules, const std::set<std::string>& installed_titles) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ModelMatchRuleSet>\r\n";
  for (const auto& rule : rules) {
    const std::string* chosen = nullptr;
    for (const auto& name : rule.model_names) {
      if (installed_titles.contains(name)) {
        chosen = &name;
        break;
      }
    }
    if (chosen == nullptr) continue;
    out += "  <ModelMatchRule ";
    if (rule.callsign_prefix) out += fmt::format("CallsignPrefix=\"{}\" ", xml_escape(*rule.callsign_prefix));
    out += fmt::format("TypeCode=\"{}\" ModelName=\"{}\" />\r\n", xml_escape(rule.type_code), xml_escape(*chosen));
  }
  out += "</ModelMatchRuleSet>\r\n";
  return out;
}

std::vector<std::string> simulator_types(std::string_view settings) {
  std::vector<std::string> types;
  for (std::size_t at = 0;;) {
    const auto open = settings.find(kBlockOpen, at);
    if (open == std::string_view::npos) break;
    const auto close = settings.find(kBlockClose, open + kBlockOpen.size());
    if (close == std::string_view::npos) break;
    auto type = block_type(settings.substr(open, close - open));
    if (type && !type->empty() && is_ascii_alnum(*type)) types.push_back(std::move(*type));
    at = close;
  }
  return types;
}

std::string register_rule_files(std::string_view settings, const std::map<std::string, std::string>& files) {
  const std::string_view nl = settings.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto open = settings.find(kBlockOpen, at);
    const auto close = open == std::string_view::npos ? open : settings.find(kBlockClose, open + kBlockOpen.size());
    if (close == std::string_view::npos) break;
    out += settings.substr(at, open - at);
    const std::string_view block = settings.substr(open, close - open);
    at = close;
    const auto type = block_type(block);
    const auto file = type ? files.find(*type) : files.end();
    std::optional<std::string> rewritten;
    if (file != files.end()) rewritten = rewrite_block(block, file->second, nl);
    out += rewritten ? std::string_view(*rewritten) : block;
  }
  out += settings.substr(at);
  return out;
}

}  // namespace tre::sim

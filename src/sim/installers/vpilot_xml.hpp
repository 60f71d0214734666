#pragma once
// The few pieces of vPilot's files that the rules installer reads and writes, handled as text: the
// settings file is vPilot's own, so everything outside the parts we change must come back byte
// for byte, which a parse-and-serialise round trip would not give.

#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tre::sim {

// The text between the first `open` and the first `close` after it; none when either is missing.
std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view open,
                                                 std::string_view close);

// The text of each element that begins with `start` (such as "<ModelMatchRule "), up to its ">"
// (not included), in order.
std::vector<std::string_view> xml_elements(std::string_view text, std::string_view start);

// The value of the attribute `name` in one element's text, unescaped; none when absent or unclosed.
std::optional<std::string> xml_attribute(std::string_view element, std::string_view name);

std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);

// One model-matching rule: a type code, model titles in order of preference and, when the rule
// applies to one airline only, its callsign prefix.
struct ModelMatchRule {
  std::string type_code;
  std::vector<std::string> model_names;
  std::optional<std::string> callsign_prefix;
  bool operator==(const ModelMatchRule&) const = default;
};

// A rule from one "<ModelMatchRule ..." element; none without TypeCode or ModelName. ModelName is
// split at "//", each title trimmed, empty ones dropped.
std::optional<ModelMatchRule> parse_model_match_rules(std::string_view element);

// Every rule of a rule set, in order.
std::vector<ModelMatchRule> parse_rule_set(std::string_view text);

// A rule file (lines ended by CR LF) with each rule that has an installed model, naming only the
// first of its models that is installed; rules with none are left out.
std::string build_rule_file(const std::vector<ModelMatchRule>& rules,
                            const std::set<std::string>& installed_titles);

// The simulator types of vPilot's settings, in order: the trimmed "SimulatorType" of each
// "ModelMatchingConfig" block that consists only of ASCII letters and digits.
std::vector<std::string> simulator_types(std::string_view settings);

// The settings with each block whose simulator type has a registered rule file listing that file
// first, followed by the other airlines' files (the client's older files and repeats dropped).
// Blocks without a type, without a registered file or with a malformed list stay unchanged.
std::string register_rule_files(std::string_view settings, const std::map<std::string, std::string>& files);

}  // namespace tre::sim

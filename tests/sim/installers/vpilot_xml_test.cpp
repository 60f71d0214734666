#include "sim/installers/vpilot_xml.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "sim/installers/vpilot_installer.hpp"

namespace tre::sim {
namespace {

TEST(VpilotXml, EscapingRoundTripsAndUnescapesInTheFixedOrder) {
  EXPECT_EQ(xml_escape(R"(a&b<c>"d"'e)"), "a&amp;b&lt;c&gt;&quot;d&quot;'e");
  EXPECT_EQ(xml_unescape("a&amp;b&lt;c&gt;&quot;d&quot;&apos;e"), R"(a&b<c>"d"'e)");
  // "&amp;" goes last, so an escaped entity text comes back as that text, not as its character.
  EXPECT_EQ(xml_unescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
}

TEST(VpilotXml, ElementsAndAttributesAreFoundAsText) {
  const std::string_view text = R"(<R><Rule A="1" B="x &amp; y"/><Rule C="3"><Rule D="4)";
  const auto elements = xml_elements(text, "<Rule ");
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0], R"(<Rule A="1" B="x &amp; y"/)");
  EXPECT_EQ(xml_attribute(elements[0], "B"), "x & y");
  EXPECT_EQ(xml_attribute(elements[0], "A"), "1");
  EXPECT_FALSE(xml_attribute(elements[1], "A"));
  EXPECT_FALSE(xml_attribute(R"(<Rule A="open)", "A"));
  EXPECT_EQ(xml_element_text("<a><T> x </T></a>", "<T>", "</T>"), " x ");
  EXPECT_FALSE(xml_element_text("<T> x", "<T>", "</T>"));
}

TEST(VpilotXml, ARuleRowReadsItsTitlesInOrder) {
  auto rule = parse_model_match_rules(R"(<ModelMatchRule CallsignPrefix="" TypeCode="B738" ModelName=" A // //B&amp;C//" )");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->type_code, "B738");
  EXPECT_EQ(rule->model_names, (std::vector<std::string>{"A", "B&C"}));
  EXPECT_FALSE(rule->callsign_prefix) << "an empty prefix counts as none";
  EXPECT_FALSE(parse_model_match_rules(R"(<ModelMatchRule ModelName="A")"));
  EXPECT_FALSE(parse_model_match_rules(R"(<ModelMatchRule TypeCode="B738")"));
}

TEST(VpilotXml, TheEmbeddedRuleSetHasTheAirlinesForm) {
  const auto text = embedded_rule_set();
  EXPECT_EQ(text.size(), 3073u);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ModelMatchRuleSet>\n"));
  EXPECT_TRUE(text.ends_with("\n</ModelMatchRuleSet>\n"));
  const auto rules = parse_rule_set(text);
  ASSERT_EQ(rules.size(), 28u);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](auto& r) { return r.callsign_prefix == "TRL"; }), 25);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](auto& r) { return !r.callsign_prefix; }), 3);
}

TEST(VpilotXml, ARuleNamesItsFirstInstalledModel) {
  const std::vector<ModelMatchRule> rules{{"B738", {"A", "B"}, "TRL"}, {"A20N", {"\"Q\" & <R>"}, std::nullopt}};
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ModelMatchRuleSet>\r\n";
  const std::string tail = "</ModelMatchRuleSet>\r\n";
  EXPECT_EQ(build_rule_file(rules, {"B"}),
            head + "  <ModelMatchRule CallsignPrefix=\"TRL\" TypeCode=\"B738\" ModelName=\"B\" />\r\n" + tail);
  EXPECT_EQ(build_rule_file(rules, {"B", "A", "\"Q\" & <R>"}),
            head + "  <ModelMatchRule CallsignPrefix=\"TRL\" TypeCode=\"B738\" ModelName=\"A\" />\r\n" +
                "  <ModelMatchRule TypeCode=\"A20N\" ModelName=\"&quot;Q&quot; &amp; &lt;R&gt;\" />\r\n" + tail);
  EXPECT_EQ(build_rule_file(rules, {"a"}), head + tail) << "titles compare exactly";
}

TEST(VpilotXml, SimulatorTypesAreTrimmedLettersAndDigits) {
  const std::string settings =
      "<ModelMatchingConfig><SimulatorType> MSFS </SimulatorType></ModelMatchingConfig>"
      "<ModelMatchingConfig><SimulatorType>MSFS 2020</SimulatorType></ModelMatchingConfig>"
      "<ModelMatchingConfig><SimulatorType></SimulatorType></ModelMatchingConfig>"
      "<ModelMatchingConfig></ModelMatchingConfig>"
      "<ModelMatchingConfig><SimulatorType>P3Dv5</SimulatorType></ModelMatchingConfig>"
      "<ModelMatchingConfig><SimulatorType>FSX</SimulatorType>";
  EXPECT_EQ(simulator_types(settings), (std::vector<std::string>{"MSFS", "P3Dv5"}));
}

TEST(VpilotXml, RegistrationPutsOurFileFirstAndKeepsEverythingElse) {
  const std::map<std::string, std::string> files{{"MSFS", R"(Z:\r\TrelonAir-MSFS.vmr)"}};
  struct Case {
    const char* name;
    std::string settings;
    std::string want;
  } cases[] = {
      {"older and capitalised own files dropped, repeats dropped, others kept",
       "<X>\n  <ModelMatchingConfig><SimulatorType>MSFS</SimulatorType>\n"
       "    <CustomModelMatchRuleSets>\n"
       "      <string>C:\\a\\TrelonAir.vmr</string><string>C:\\b\\Other.vmr</string>\n"
       "      <string>TRELONAIR-MSFS.VMR</string><string>c:\\B\\other.VMR</string>\n"
       "      <string>trelonair-p3d.vmrx</string>\n"
       "    </CustomModelMatchRuleSets>\n  </ModelMatchingConfig>\n</X>\n",
       "<X>\n  <ModelMatchingConfig><SimulatorType>MSFS</SimulatorType>\n"
       "    <CustomModelMatchRuleSets>\n"
       "      <string>Z:\\r\\TrelonAir-MSFS.vmr</string>\n"
       "      <string>C:\\b\\Other.vmr</string>\n"
       "      <string>trelonair-p3d.vmrx</string>\n"
       "    </CustomModelMatchRuleSets>\n  </ModelMatchingConfig>\n</X>\n"},
      {"self-closing, CR LF kept",
       "<ModelMatchingConfig>\r\n<SimulatorType>MSFS</SimulatorType>\r\n \t<CustomModelMatchRuleSets/>\r\n</ModelMatchingConfig>",
       "<ModelMatchingConfig>\r\n<SimulatorType>MSFS</SimulatorType>\r\n \t<CustomModelMatchRuleSets>\r\n"
       " \t  <string>Z:\\r\\TrelonAir-MSFS.vmr</string>\r\n \t</CustomModelMatchRuleSets>\r\n</ModelMatchingConfig>"},
      {"list without its closing tag",
       "<ModelMatchingConfig><SimulatorType>MSFS</SimulatorType><CustomModelMatchRuleSets><string>x</string></ModelMatchingConfig>",
       ""},
      {"no list", "<ModelMatchingConfig><SimulatorType>MSFS</SimulatorType></ModelMatchingConfig>", ""},
      {"no type", "<ModelMatchingConfig><CustomModelMatchRuleSets /></ModelMatchingConfig>", ""},
      {"no file for the type",
       "<ModelMatchingConfig><SimulatorType>P3D</SimulatorType><CustomModelMatchRuleSets /></ModelMatchingConfig>", ""},
      {"block never closed", "<ModelMatchingConfig><SimulatorType>MSFS</SimulatorType><CustomModelMatchRuleSets />", ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.want.empty() ? c.settings : c.want;
    EXPECT_EQ(register_rule_files(c.settings, files), want) << c.name;
    EXPECT_EQ(register_rule_files(want, files), want) << c.name << ": a second registration changes nothing";
  }
}

}  // namespace
}  // namespace tre::sim

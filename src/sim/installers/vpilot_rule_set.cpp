#include "sim/installers/vpilot_installer.hpp"

namespace tre::sim {

// The airline's model-matching rules: its own liveries first where it has them, generic traffic
// models after; three rows serve every callsign. vPilot's copy keeps only the installed models.
std::string_view embedded_rule_set() {
  static constexpr std::string_view kRules = R"xml(<?xml version="1.0" encoding="utf-8"?>
<ModelMatchRuleSet>
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A20N" ModelName="Airbus A320neo Trelon Air TV-TNA//Airbus A320neo Trelon Air TV-TNB//FSLTL A20N Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A21N" ModelName="Airbus A321neo Trelon Air TV-TRA//FSLTL A21N Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A319" ModelName="FSLTL A319 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A320" ModelName="Airbus A320 Trelon Air TV-TAC//FSLTL A320 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A321" ModelName="FSLTL A321 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A332" ModelName="FSLTL A332 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A333" ModelName="FSLTL A333 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A339" ModelName="Airbus A330-900 Trelon Air TV-TWA//FSLTL A339 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A359" ModelName="Airbus A350-900 Trelon Air TV-TXA//FSLTL A359 Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="A35K" ModelName="FSLTL A35K Airbus House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="AT76" ModelName="ATR 72-600 Trelon Air TV-TGA//FSLTL AT76 ATR House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B38M" ModelName="Boeing 737 MAX 8 Trelon Air TV-TMA//FSLTL B38M Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B39M" ModelName="FSLTL B39M Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B738" ModelName="Boeing 737-800 Trelon Air TV-TBA//FSLTL B738 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B739" ModelName="FSLTL B739 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B744" ModelName="FSLTL B744 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B748" ModelName="FSLTL B748 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B772" ModelName="FSLTL B772 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B77W" ModelName="Boeing 777-300ER Trelon Air TV-TSA//FSLTL B77W Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B788" ModelName="FSLTL B788 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="B789" ModelName="Boeing 787-900 Trelon Air TV-TDA//FSLTL B789 Boeing House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="BCS3" ModelName="FSLTL BCS3 Airbus Canada House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="DH8D" ModelName="FSLTL DH8D De Havilland Canada House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="E190" ModelName="FSLTL E190 Embraer House" />
  <ModelMatchRule CallsignPrefix="TRL" TypeCode="E195" ModelName="Embraer E195 Trelon Air TV-TEA//FSLTL E195 Embraer House" />
  <ModelMatchRule TypeCode="A320" ModelName="FSLTL A320 Airbus House" />
  <ModelMatchRule TypeCode="B738" ModelName="FSLTL B738 Boeing House" />
  <ModelMatchRule TypeCode="B77W" ModelName="FSLTL B77W Boeing House" />
</ModelMatchRuleSet>)xml" "\n";
  return kRules;
}

}  // namespace tre::sim

#pragma once
// A cockpit source for tests: a store of variables by name, rules that make a write or a code
// show up in the variable it drives (as the simulator would), knob models for stepped
// variables, failures to inject, and a log of every call.

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crewcore/cockpit.hpp"

namespace crewcore::testing {

struct CockpitCall {
  enum class Op { Read, Write, Execute, Press, PeerMode };
  Op op;
  std::string name;  // variable, code, or the step's inc text
  double value = 0;  // written value, direction of a press, or 1/0 for the peer mode
  std::uint32_t clicks = 0;
};

// A knob: each click moves `var` by `per_click` (the other way when `inverted`); a stuck knob
// does not move at all.
struct KnobModel {
  std::string var;
  double per_click = 1;
  bool inverted = false;
  bool stuck = false;
  std::optional<double> min, max;
};

class FakeCockpit : public CockpitSource {
 public:
  std::map<std::string, double, std::less<>> vars;
  // A write under this name (a set text or a key event) drives the variable through the function.
  std::map<std::string, std::function<void(FakeCockpit&, double)>, std::less<>> write_rules;
  // Code that runs exactly this text.
  std::map<std::string, std::function<void(FakeCockpit&)>, std::less<>> code_rules;
  // Knobs by their step's inc text.
  std::map<std::string, KnobModel, std::less<>> knobs;

  std::set<std::string, std::less<>> unavailable;  // names the aircraft lacks
  std::set<std::string, std::less<>> failing;      // names whose calls fail with Failed
  bool link_down = false;                          // every call fails with Failed

  std::vector<CockpitCall> log;
  std::vector<bool> peer_modes;
  bool log_reads = false;  // reads are frequent; log them only when a test asks

  // Links a write name to a variable: writing v makes the variable read f(v).
  void link(
      std::string write_name, std::string var,
      std::function<double(double)> f = [](double v) { return v; }) {
    write_rules[std::move(write_name)] = [var = std::move(var), f = std::move(f)](
                                             FakeCockpit& c, double v) { c.vars[var] = f(v); };
  }

  SimResult<double> read_var(std::string_view name, std::string_view) override {
    if (log_reads) log.push_back({CockpitCall::Op::Read, std::string(name)});
    if (auto e = failure(name)) return err(*e);
    auto it = vars.find(name);
    if (it == vars.end()) return err(SimError::unavailable(std::string(name)));
    return it->second;
  }

  SimResult<void> write_var(std::string_view name, std::string_view, double value) override {
    log.push_back({CockpitCall::Op::Write, std::string(name), value});
    if (auto e = failure(name)) return err(*e);
    apply_write(name, value);
    return {};
  }

  SimResult<void> execute(std::string_view code) override {
    log.push_back({CockpitCall::Op::Execute, std::string(code)});
    if (auto e = failure(code)) return err(*e);
    if (auto it = code_rules.find(code); it != code_rules.end()) {
      it->second(*this);
      return {};
    }
    // "<number> (>NAME)" writes the number as the simulator's calculator would.
    const auto arrow = code.find(" (>");
    if (arrow != std::string_view::npos && code.back() == ')') {
      const std::string number(code.substr(0, arrow));
      const std::string target(code.substr(arrow + 3, code.size() - arrow - 4));
      char* end = nullptr;
      const double v = std::strtod(number.c_str(), &end);
      if (end && *end == '\0') apply_write(target, v);
    }
    return {};
  }

  SimResult<void> press_step(const Step& step, std::int32_t direction,
                             std::uint32_t clicks) override {
    log.push_back({CockpitCall::Op::Press, step.inc, static_cast<double>(direction), clicks});
    if (auto e = failure(step.inc)) return err(*e);
    auto it = knobs.find(step.inc);
    if (it == knobs.end()) return {};
    const KnobModel& k = it->second;
    if (k.stuck) return {};
    const std::uint32_t n = std::min(clicks, std::max<std::uint32_t>(step.max_per_frame, 1));
    double sign = direction > 0 ? 1 : -1;
    if (k.inverted) sign = -sign;
    double v = vars[k.var] + sign * k.per_click * n;
    if (k.min) v = std::max(v, *k.min);
    if (k.max) v = std::min(v, *k.max);
    vars[k.var] = v;
    return {};
  }

  std::string aircraft_title() override { return "Test Aircraft"; }

  void set_peer_mode(bool following) override {
    peer_modes.push_back(following);
    log.push_back({CockpitCall::Op::PeerMode, "", following ? 1.0 : 0.0});
  }

  std::optional<std::string> status_text() override {
    if (link_down) return "Waiting for the simulator.";
    return std::nullopt;
  }

  // ---- Queries for assertions ----

  std::vector<CockpitCall> calls(CockpitCall::Op op, std::string_view name = {}) const {
    std::vector<CockpitCall> out;
    for (const auto& c : log) {
      if (c.op == op && (name.empty() || c.name == name)) out.push_back(c);
    }
    return out;
  }
  std::size_t count(CockpitCall::Op op, std::string_view name = {}) const {
    return calls(op, name).size();
  }
  // Writes and code runs other than the physics pose.
  std::vector<CockpitCall> cockpit_writes() const {
    std::vector<CockpitCall> out;
    for (const auto& c : log) {
      const bool pose = c.op == CockpitCall::Op::Write && is_pose_name(c.name);
      if ((c.op == CockpitCall::Op::Write || c.op == CockpitCall::Op::Execute ||
           c.op == CockpitCall::Op::Press) &&
          !pose) {
        out.push_back(c);
      }
    }
    return out;
  }
  double get(std::string_view name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::nan("") : it->second;
  }

  static bool is_pose_name(std::string_view n) {
    static const char* const kPose[] = {
        "A:PLANE LATITUDE",           "A:PLANE LONGITUDE",          "A:PLANE ALTITUDE",
        "A:PLANE PITCH DEGREES",      "A:PLANE BANK DEGREES",       "A:PLANE HEADING DEGREES TRUE",
        "A:VELOCITY BODY X",          "A:VELOCITY BODY Y",          "A:VELOCITY BODY Z",
        "A:ROTATION VELOCITY BODY X", "A:ROTATION VELOCITY BODY Y", "A:ROTATION VELOCITY BODY Z"};
    for (const char* p : kPose) {
      if (n == p) return true;
    }
    return false;
  }

 private:
  std::optional<SimError> failure(std::string_view name) const {
    if (link_down) return SimError::failed("Waiting for the simulator.");
    if (failing.count(name)) return SimError::failed("link busy");
    if (unavailable.count(name)) return SimError::unavailable(std::string(name));
    return std::nullopt;
  }

  void apply_write(std::string_view name, double value) {
    if (auto it = write_rules.find(name); it != write_rules.end()) {
      it->second(*this, value);
    } else {
      vars[std::string(name)] = value;
    }
  }
};

}  // namespace crewcore::testing

#include "sim/ifly/ifly_source.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sim/ifly/ifly_fields.hpp"
#include "sim/pmdg/sdk_names.hpp"

namespace tre::sim::ifly {

namespace {

constexpr std::uint64_t kRepeatMs = 400;
constexpr std::uint64_t kFrozenTickSeconds = 3;
constexpr std::string_view kIasMachSet = "AUTOMATICFLIGHT_IAS_MACH_SET";

crewcore::SimResult<double> not_publishing() { return crewcore::err(crewcore::SimError::failed(kPluginNotPublishing)); }

std::optional<double> field_of(const std::vector<std::uint8_t>& block, std::string_view name) {
  const IflyField* field = find_ifly_field(name);
  if (!field) return std::nullopt;
  return read_ifly_element(*field, 0, block);
}

std::int32_t tick_of(const std::vector<std::uint8_t>& block) {
  const auto v = field_of(block, "Tick18");
  if (!v || std::isnan(*v)) return 0;
  return static_cast<std::int32_t>(std::clamp(*v, -2147483648.0, 2147483647.0));
}

}  // namespace

Ifly737Source::Ifly737Source(std::unique_ptr<crewcore::CockpitSource> plain, std::unique_ptr<Ifly737Link> link,
                             crew::NowMs now)
    : plain_(std::move(plain)), link_(std::move(link)), now_(std::move(now)) {}

crewcore::SimResult<double> Ifly737Source::read_var(std::string_view name, std::string_view units) {
  if (!name.starts_with("I:")) return plain_->read_var(name, units);
  const auto indexed = split_indexed_name(name.substr(2));
  if (!indexed) return plain_->read_var(name, units);
  return read_field(name, indexed->field, indexed->index);
}

crewcore::SimResult<double> Ifly737Source::read_field(std::string_view name, std::string_view field_name,
                                                      std::uint32_t index) {
  const Block block = link_->snapshot();
  if (!block) return not_publishing();

  // A plugin that stopped (or crashed) leaves its last block behind: a tick that no longer moves
  // tells, and closing lets a restarted plugin be found.
  const std::uint64_t now = now_();
  const std::int32_t tick = tick_of(*block);
  if (!tick_changed_at_ || tick != last_tick_) {
    last_tick_ = tick;
    tick_changed_at_ = now;
  } else if (now >= *tick_changed_at_ && (now - *tick_changed_at_) / 1000 >= kFrozenTickSeconds) {
    link_->close();
    tick_changed_at_.reset();
    return not_publishing();
  }
  if (field_of(*block, "iFly737MAX_STATE") != 1.0) return not_publishing();

  if (const IflyDisplayValue* display = find_ifly_display_value(field_name)) {
    if (index != 0) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
    const auto value =
        build_ifly_display_value(*display, [&](std::string_view field) { return field_of(*block, field); });
    if (!value) return crewcore::err(crewcore::SimError::failed(kWindowBlank));
    return *value;
  }
  const IflyField* field = find_ifly_field(field_name);
  if (!field) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  const auto value = read_ifly_element(*field, index, *block);
  if (!value) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  return *value;
}

crewcore::SimResult<void> Ifly737Source::send(std::string_view name, double p1, double p2, bool check_repeat) {
  const std::string_view command_name = name.substr(3);
  const auto command = find_ifly_command(command_name);
  if (command_name.empty() || !command) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  if (check_repeat) {
    const std::uint64_t now = now_();
    const auto key = std::make_tuple(*command, std::bit_cast<std::uint64_t>(p1), std::bit_cast<std::uint64_t>(p2));
    if (auto last = last_sent_.find(key);
        last != last_sent_.end() && now >= last->second && now - last->second < kRepeatMs) {
      return {};
    }
    last_sent_[key] = now;
  }
  if (auto sentence = link_->send_command(*command, 0, p1, p2)) {
    return crewcore::err(crewcore::SimError::failed(std::move(*sentence)));
  }
  return {};
}

crewcore::SimResult<void> Ifly737Source::write_var(std::string_view name, std::string_view units, double value) {
  if (name.size() <= 3 || !name.starts_with("IC:")) return plain_->write_var(name, units, value);
  if (name.substr(3) == kIasMachSet) return send(name, value < 10 ? 0 : 1, value, true);
  return send(name, value, 0, true);
}

crewcore::SimResult<void> Ifly737Source::execute(std::string_view code) {
  if (!code.starts_with("IC:")) return plain_->execute(code);
  return send(code, 0, 0, false);
}

crewcore::SimResult<void> Ifly737Source::press_step(const crewcore::Step& step, std::int32_t direction,
                                                    std::uint32_t clicks) {
  const std::string& chosen = direction > 0 ? step.inc : step.dec;
  if (!std::string_view(chosen).starts_with("IC:")) return plain_->press_step(step, direction, clicks);
  return press_repeatedly(std::min(step.max_per_frame, clicks), [&] { return send(chosen, 0, 0, true); });
}

std::string Ifly737Source::aircraft_title() { return plain_->aircraft_title(); }

void Ifly737Source::set_peer_mode(bool following) { plain_->set_peer_mode(following); }

std::optional<std::string> Ifly737Source::status_text() {
  if (auto sentence = plain_->status_text()) return sentence;
  if (link_->snapshot()) return std::nullopt;
  return kPluginNotPublishing;
}

}  // namespace tre::sim::ifly

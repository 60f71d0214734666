#include "sim/pmdg/pmdg_source.hpp"

#include <algorithm>

#include "sim/pmdg/pmdg_fields.hpp"
#include "sim/pmdg/sdk_names.hpp"

namespace tre::sim::pmdg {

namespace {

constexpr std::uint64_t kRepeatMs = 400;

class LinkSink final : public PmdgEventSink {
 public:
  explicit LinkSink(const crew::CrewLinkOptions& options) : link_(options) {}
  Block snapshot() const override { return link_.snapshot(); }
  void send_event(std::uint32_t event_id, std::uint32_t parameter) override { link_.send_event(event_id, parameter); }
  std::optional<std::string> status_text() const override { return link_.status_text(); }

 private:
  Pmdg777Link link_;
};

}  // namespace

std::unique_ptr<PmdgEventSink> pmdg_link_sink(const crew::CrewLinkOptions& options) {
  return std::make_unique<LinkSink>(options);
}

Pmdg777Source::Pmdg777Source(std::unique_ptr<crewcore::CockpitSource> plain, std::unique_ptr<PmdgEventSink> link,
                             crew::NowMs now)
    : plain_(std::move(plain)), link_(std::move(link)), now_(std::move(now)) {}

crewcore::SimResult<double> Pmdg777Source::read_var(std::string_view name, std::string_view units) {
  if (!name.starts_with("P:")) return plain_->read_var(name, units);
  const auto indexed = split_indexed_name(name.substr(2));
  if (!indexed) return plain_->read_var(name, units);
  if (auto sentence = link_->status_text()) return crewcore::err(crewcore::SimError::failed(std::move(*sentence)));
  const PmdgField* field = find_pmdg_field(indexed->field);
  if (!field) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  const Block block = link_->snapshot();
  if (!block) return crewcore::err(crewcore::SimError::failed(kWaitingForData));
  const auto value = read_pmdg_element(*field, indexed->index, *block);
  if (!value) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  return *value;
}

crewcore::SimResult<void> Pmdg777Source::fire(std::string_view name, std::optional<double> value) {
  auto call = resolve_pmdg_event_name(name.substr(2));
  if (!call.ok()) return crewcore::err(call.error());
  std::uint32_t parameter = 0;
  if (call->click) {
    parameter = *call->click;
  } else if (!value) {
    // A plain press: every press counts, so no repeat check.
    link_->send_event(call->event_id, kLeftClick);
    return {};
  } else {
    parameter = pmdg_parameter_of(*value);
  }
  const std::uint64_t now = now_();
  const auto key = std::make_pair(call->event_id, parameter);
  if (auto last = last_sent_.find(key); last != last_sent_.end() && now >= last->second &&
                                        now - last->second < kRepeatMs) {
    return {};
  }
  last_sent_[key] = now;
  link_->send_event(call->event_id, parameter);
  return {};
}

crewcore::SimResult<void> Pmdg777Source::write_var(std::string_view name, std::string_view units, double value) {
  if (!name.starts_with("E:")) return plain_->write_var(name, units, value);
  return fire(name, value);
}

crewcore::SimResult<void> Pmdg777Source::execute(std::string_view code) {
  if (!code.starts_with("E:")) return plain_->execute(code);
  return fire(code, std::nullopt);
}

crewcore::SimResult<void> Pmdg777Source::press_step(const crewcore::Step& step, std::int32_t direction,
                                                    std::uint32_t clicks) {
  const std::string& chosen = direction > 0 ? step.inc : step.dec;
  if (!std::string_view(chosen).starts_with("E:")) return plain_->press_step(step, direction, clicks);
  return press_repeatedly(std::min(step.max_per_frame, clicks), [&] { return fire(chosen, std::nullopt); });
}

std::string Pmdg777Source::aircraft_title() { return plain_->aircraft_title(); }

void Pmdg777Source::set_peer_mode(bool following) { plain_->set_peer_mode(following); }

std::optional<std::string> Pmdg777Source::status_text() {
  if (auto sentence = plain_->status_text()) return sentence;
  return link_->status_text();
}

}  // namespace tre::sim::pmdg

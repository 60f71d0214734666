/*
 * Implements the plain cockpit source on top of the crew link's shared state and command queue,
 * plus the starter that builds the registry, launches the link thread and wraps the result for
 * maker SDKs. Reads look a name up in the index map, refuse while the link reports a status
 * sentence, then take a latched value before the current one under the value lock. Writes, code
 * and knob steps never wait. They become queued commands, except pose names, which collect in
 * pose_ until index 11 arrives. Destruction queues Stop and then closes the queue so the detached
 * thread ends.
 */
#include "sim/crew/crew_source.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "sim/ifly/ifly_source.hpp"
#include "sim/pmdg/pmdg_source.hpp"

namespace tre::sim::crew {

MsfsCockpitSource::MsfsCockpitSource(std::map<std::string, std::size_t, std::less<>> registry,
                                     std::shared_ptr<CrewLinkShared> shared,
                                     std::shared_ptr<CrewCommandQueue> commands, NowMs now)
    : registry_(std::move(registry)), shared_(std::move(shared)), commands_(std::move(commands)), now_(std::move(now)) {}

MsfsCockpitSource::~MsfsCockpitSource() {
  commands_->send(cmd::Stop{});
  commands_->close();
}

// Units are ignored: a variable's units are fixed when the registry is built.
crewcore::SimResult<double> MsfsCockpitSource::read_var(std::string_view name, std::string_view) {
  auto found = registry_.find(name);
  if (found == registry_.end()) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  if (auto sentence = crew_sim_status_text(*shared_, now_())) {
    return crewcore::err(crewcore::SimError::failed(std::move(*sentence)));
  }
  double value = std::numeric_limits<double>::quiet_NaN();
  {
    std::lock_guard lock(shared_->value_mutex);
    const std::size_t i = found->second;
    // The bounds check keeps a read harmless if the arrays were sized smaller than the registry.
    if (i < shared_->values.size()) {
      // A latched intermediate value is returned once and cleared, without clearing changed. If a
      // local went 0, then 1, then 0 between reads, this read gives 1 and the next gives 0.
      if (!std::isnan(shared_->latched[i])) {
        value = shared_->latched[i];
        shared_->latched[i] = std::numeric_limits<double>::quiet_NaN();
      } else {
        shared_->changed[i] = 0;
        value = shared_->values[i];
      }
    }
  }
  // NaN means the link has not delivered this variable yet.
  if (std::isnan(value)) return crewcore::err(crewcore::SimError::unavailable(std::string(name)));
  return value;
}

crewcore::SimResult<void> MsfsCockpitSource::write_var(std::string_view name, std::string_view units, double value) {
  // Pose parts only take effect together: indices 0 to 10 are just stored, and writing index 11
  // sends all twelve. Callers must therefore write index 11 last.
  if (auto pose = pose_index(name)) {
    pose_[*pose] = value;
    if (*pose == 11) commands_->send(cmd::Pose{pose_});
    return {};
  }
  commands_->send(cmd::Code{write_code(name, units, value)});
  return {};
}

crewcore::SimResult<void> MsfsCockpitSource::execute(std::string_view code) {
  commands_->send(cmd::Code{normalise_code(code)});
  return {};
}

crewcore::SimResult<void> MsfsCockpitSource::press_step(const crewcore::Step& step, std::int32_t direction,
                                                        std::uint32_t clicks) {
  commands_->send(cmd::Code{step_code(step, direction, clicks)});
  return {};
}

std::string MsfsCockpitSource::aircraft_title() {
  std::lock_guard lock(shared_->title_mutex);
  return shared_->title;
}

void MsfsCockpitSource::set_peer_mode(bool following) { commands_->send(cmd::PeerMode{following}); }

std::optional<std::string> MsfsCockpitSource::status_text() { return crew_sim_status_text(*shared_, now_()); }

namespace {

// The aircraft makers' data links wrap the plain source, which keeps serving every other name.
std::unique_ptr<crewcore::CockpitSource> with_maker_link(const crewcore::Profile& profile,
                                                         std::unique_ptr<crewcore::CockpitSource> plain,
                                                         const CrewLinkOptions& options) {
  if (profile.sdk == crewcore::SdkKind::Pmdg777) {
    return std::make_unique<pmdg::Pmdg777Source>(std::move(plain), pmdg::pmdg_link_sink(options), options.now);
  }
  if (profile.sdk == crewcore::SdkKind::Ifly737) {
    return std::make_unique<ifly::Ifly737Source>(
        std::move(plain), std::make_unique<ifly::Ifly737Link>(ifly::IflySdkNames{}, options.now), options.now);
  }
  return plain;
}

}  // namespace

Result<std::unique_ptr<crewcore::CockpitSource>, std::string> start_crew_sim(const crewcore::Profile& profile,
                                                                            const CrewLinkOptions& options) {
  CrewRegistry registry = build_crew_registry(profile);
  // Encoding is done here only to reject a profile with too many variables or an over-long name;
  // the pages are discarded.
  if (auto pages = encode_crew_request(registry.vars, 0); !pages.ok()) return unexpected(pages.error().text());
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < registry.vars.size(); ++i) index.emplace(registry.vars[i].name, i);

  auto shared = std::make_shared<CrewLinkShared>();
  // The arrays are sized before the thread exists, so read_var's indices are valid from the start.
  shared->prepare(registry.vars);
  auto commands = std::make_shared<CrewCommandQueue>();
  // Queued before the thread starts, so the variable list is the first command the link receives.
  commands->send(cmd::SetVars{registry.vars});
  try {
    // The thread holds its own copies of both shared pointers, so the queue and state outlive the
    // source.
    std::thread([commands, shared, options] { run_crew_link(commands, shared, options); }).detach();
  } catch (const std::system_error&) {
    // Without its thread the source still answers, reporting that it waits for the simulator.
  }
  auto plain = std::make_unique<MsfsCockpitSource>(std::move(index), std::move(shared), std::move(commands), options.now);
  return with_maker_link(profile, std::move(plain), options);
}

}  // namespace tre::sim::crew

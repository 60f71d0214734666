#pragma once
// The cockpit sources of the crew sessions and their starter. The plain source reaches every
// variable of the loaded aircraft through the in-sim module: reads come from the values the crew
// link stores, and every write, code and knob step becomes calculator code the module runs.

#include <array>
#include <map>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "crewcore/cockpit.hpp"
#include "crewcore/profile.hpp"
#include "sim/crew/crew_link.hpp"

namespace tre::sim::crew {

class MsfsCockpitSource final : public crewcore::CockpitSource {
 public:
  MsfsCockpitSource(std::map<std::string, std::size_t, std::less<>> registry, std::shared_ptr<CrewLinkShared> shared,
                    std::shared_ptr<CrewCommandQueue> commands, NowMs now);
  ~MsfsCockpitSource() override;
  MsfsCockpitSource(const MsfsCockpitSource&) = delete;
  MsfsCockpitSource& operator=(const MsfsCockpitSource&) = delete;

  crewcore::SimResult<double> read_var(std::string_view name, std::string_view units) override;
  crewcore::SimResult<void> write_var(std::string_view name, std::string_view units, double value) override;
  crewcore::SimResult<void> execute(std::string_view code) override;
  crewcore::SimResult<void> press_step(const crewcore::Step& step, std::int32_t direction,
                                       std::uint32_t clicks) override;
  std::string aircraft_title() override;
  void set_peer_mode(bool following) override;
  std::optional<std::string> status_text() override;

 private:
  std::map<std::string, std::size_t, std::less<>> registry_;
  std::shared_ptr<CrewLinkShared> shared_;
  std::shared_ptr<CrewCommandQueue> commands_;
  NowMs now_;
  std::array<double, 12> pose_{};
};

// Starts the crew link for a session's profile and gives its cockpit source, or the sentence why
// it cannot. A profile naming an aircraft maker's data link gets that maker's source around the
// plain one: the PMDG 777's starts its own thread "crew-pmdg", the iFly 737 MAX's opens the
// plugin's shared block on first use.
Result<std::unique_ptr<crewcore::CockpitSource>, std::string> start_crew_sim(const crewcore::Profile& profile,
                                                                            const CrewLinkOptions& options = {});

}  // namespace tre::sim::crew

#pragma once
// The cockpit source of an iFly 737 MAX crew session: "I:" names read fields of the plugin's
// block (and the digit windows as numbers), "IC:" names send its commands, every other name goes
// to the plain source it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "crewcore/cockpit.hpp"
#include "sim/crew/crew_link.hpp"
#include "sim/ifly/ifly_link.hpp"

namespace tre::sim::ifly {

inline constexpr const char* kWindowBlank = "The window is blank.";

class Ifly737Source final : public crewcore::CockpitSource {
 public:
  Ifly737Source(std::unique_ptr<crewcore::CockpitSource> plain, std::unique_ptr<Ifly737Link> link, crew::NowMs now);

  crewcore::SimResult<double> read_var(std::string_view name, std::string_view units) override;
  crewcore::SimResult<void> write_var(std::string_view name, std::string_view units, double value) override;
  crewcore::SimResult<void> execute(std::string_view code) override;
  crewcore::SimResult<void> press_step(const crewcore::Step& step, std::int32_t direction,
                                       std::uint32_t clicks) override;
  std::string aircraft_title() override;
  void set_peer_mode(bool following) override;
  std::optional<std::string> status_text() override;

 private:
  crewcore::SimResult<double> read_field(std::string_view name, std::string_view field, std::uint32_t index);
  crewcore::SimResult<void> send(std::string_view name, double p1, double p2, bool check_repeat);

  std::unique_ptr<crewcore::CockpitSource> plain_;
  std::unique_ptr<Ifly737Link> link_;
  crew::NowMs now_;
  // (command, parameter 1 and 2 as bit patterns) -> when it was last sent
  std::map<std::tuple<std::int32_t, std::uint64_t, std::uint64_t>, std::uint64_t> last_sent_;
  std::int32_t last_tick_ = 0;
  std::optional<std::uint64_t> tick_changed_at_;
};

}  // namespace tre::sim::ifly

#pragma once
// The cockpit source of a PMDG 777 crew session: "P:" names read fields of the aircraft's state
// block, "E:" names fire its control events, every other name goes to the plain source it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "crewcore/cockpit.hpp"
#include "sim/crew/crew_link.hpp"
#include "sim/pmdg/pmdg_link.hpp"

namespace tre::sim::pmdg {

// Where "E:" events go; the link in the program, a recorder in tests.
class PmdgEventSink {
 public:
  virtual ~PmdgEventSink() = default;
  virtual Block snapshot() const = 0;
  virtual void send_event(std::uint32_t event_id, std::uint32_t parameter) = 0;
  virtual std::optional<std::string> status_text() const = 0;
};

// The link as a sink.
std::unique_ptr<PmdgEventSink> pmdg_link_sink(const crew::CrewLinkOptions& options);

class Pmdg777Source final : public crewcore::CockpitSource {
 public:
  Pmdg777Source(std::unique_ptr<crewcore::CockpitSource> plain, std::unique_ptr<PmdgEventSink> link,
                crew::NowMs now);

  crewcore::SimResult<double> read_var(std::string_view name, std::string_view units) override;
  crewcore::SimResult<void> write_var(std::string_view name, std::string_view units, double value) override;
  crewcore::SimResult<void> execute(std::string_view code) override;
  crewcore::SimResult<void> press_step(const crewcore::Step& step, std::int32_t direction,
                                       std::uint32_t clicks) override;
  std::string aircraft_title() override;
  void set_peer_mode(bool following) override;
  std::optional<std::string> status_text() override;

 private:
  crewcore::SimResult<void> fire(std::string_view name, std::optional<double> value);

  std::unique_ptr<crewcore::CockpitSource> plain_;
  std::unique_ptr<PmdgEventSink> link_;
  crew::NowMs now_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> last_sent_;
};

}  // namespace tre::sim::pmdg

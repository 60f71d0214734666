#pragma once
// The simulator hub: the one place where the simulator links meet the rest of the program.
//
// Every running link sends its SimMessage values (status, aircraft identity, sample) to the hub,
// which keeps each link's latest status, each simulator's latest aircraft identity, the active
// simulator and that simulator's latest sample. Each sample of the active simulator goes to the
// sample sink (the flight service plugs in there); the page gets the simulator view (SimView)
// after every status and identity change and at most once per second of sample time.
//
// A link's message is handled on the link's own thread or strand, inside its send, one message at a
// time whichever link sends it: a sample is read, converted and stepped without changing threads.
//
// The pilot's simulator choice decides which links run: applying a choice stops the old links and
// starts fresh ones with new senders. Messages of a replaced choice never reach the hub's state,
// the sink or the page, even when they were already being sent (generation guard).
//
// Light header: the task runtime stays out of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "sim/sim_choice.hpp"
#include "sim/sim_state.hpp"

namespace tre::rt {
class StopSignal;
}  // namespace tre::rt

namespace tre::sim {

// What read_hub_sim answers: the active simulator's latest sample, the simulator and its aircraft
// (three empty texts when that simulator has reported none).
struct HubSnapshot {
  SimState state;
  SimKind sim = SimKind::Msfs;
  AircraftIdentity aircraft;
};

// The page's view of the simulators.
struct SimView {
  std::optional<SimKind> active;
  std::vector<LinkStatus> statuses;       // sorted by the key form of the simulator
  std::optional<AircraftIdentity> info;   // the active simulator's identity, when it reported one
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<bool> on_ground;
  std::optional<std::string> nearest_icao;
  std::optional<double> nearest_nm;       // rounded to one decimal, halves away from zero

  bool operator==(const SimView&) const = default;
};

// {"active", "statuses", "info", "lat", "lon", "onGround", "nearestIcao", "nearestNm"} in this
// order; "info" is {"aircraftIcao", "tail", "title"}; absent values are null.
json::Json sim_view_json(const SimView& view);

// A link's way to the hub: handles the message before it returns (waiting only for a message of
// another link under way); false when the choice that gave out this sender was replaced or its links
// stopped, in which case the link simply drops the message.
using SimSender = std::function<bool(SimMessage message)>;

// Starts one link with its own sender and the stop signal of the choice that started it. The link
// runs on its own thread or task and ends once the stop signal is set.
using LinkStarter = std::function<void(SimSender send, rt::StopSignal stop)>;

// The links this program can start; an empty starter is a link this build does not have.
struct HubLinks {
  LinkStarter msfs;
  LinkStarter xplane;
};

// Where the flight service plugs into the hub. Every call runs inside a link's send, one message at
// a time, with none of the hub's locks held but the one that orders messages; a call may take its
// own locks and read the hub (read_hub_sim) but must neither apply a simulator choice nor wait for a
// link. The default bodies do nothing.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // A link's state became "connected" where its stored state was not, or the reverse; for any
  // link, active or not. After a choice is applied, a link's first "connected" counts as a change.
  virtual void on_link_connection(SimKind sim, bool connected);
  // One sample of the active simulator, already stored as the hub's latest: the per-sample flight
  // step, then the presence trigger.
  virtual void on_sample(SimKind sim, const SimState& sample);
  // The hub is about to publish the simulator view for the sample just handed to on_sample (at
  // most once per second of sample time): the flight view is published first.
  virtual void on_sample_push();
};

// Called with every simulator view the hub publishes (the page event "sim"). Runs inside a link's
// send or on the caller of apply_sim_setting; must not call back into the hub's emitter slot.
using SimViewEmitter = std::function<void(const SimView& view)>;

// One per program. Copies of the handle are not made: hold it in a std::shared_ptr. Links hold only a
// weak reference: once the hub is gone their sends fail. Destroying the hub stops its links, which
// wakes their tasks on the runtime: a hub that is destroyed at all must go before the runtime (the
// program's hub never goes).
class Hub {
 public:
  explicit Hub(HubLinks links, std::shared_ptr<SampleSink> sink = nullptr);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }
  std::shared_ptr<Impl> shared_impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Replaces the sample sink (none: samples only update the hub and the page).
void set_sample_sink(Hub& hub, std::shared_ptr<SampleSink> sink);

// Replaces the registered simulator-view emitter (none: views are built and dropped).
void set_sim_view_emitter(Hub& hub, SimViewEmitter emitter);

// Wraps the publications of a pushed sample (the sink's flight view, then the simulator view): the
// scope calls `publish` exactly once, on its own thread. The App shell delivers the page events
// they emit together. None: `publish` runs as it is.
using PushScope = std::function<void(const std::function<void()>& publish)>;
void set_push_scope(Hub& hub, PushScope scope);

// Stops the running links, forgets every status, identity and sample, starts the links of `choice`
// ("auto": Microsoft Flight Simulator, then X-Plane) with new senders, and publishes the (empty)
// view. Applying the same choice again restarts the links. Must not be called from a link's send.
void apply_sim_setting(Hub& hub, SimChoice choice);

// The simulator view of the hub's state, with the nearest airport to the latest sample.
SimView build_sim_view(const Hub& hub);

// Stops the running links for good and makes their sends fail, as destroying the hub does (the
// program's shutdown, where the hub itself stays).
void stop_sim_links(Hub& hub);

// Builds the view and hands it to the registered emitter.
void publish_sim_view(const Hub& hub);

// The active simulator's latest sample with its identity, when a simulator is active and has sent
// a sample since it became active.
std::optional<HubSnapshot> read_hub_sim(const Hub& hub);

// get_sim's answer: build_sim_view written as JSON.
json::Json get_sim(const Hub& hub);

}  // namespace tre::sim

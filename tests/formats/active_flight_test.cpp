// docs/formats/active-flight.md: the page's document is what the flight service stores for the
// flight it describes, key for key and in order, and it reads back as that flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "flight/service/active_flight.hpp"
#include "flight/tracker/tracker_json.hpp"
#include "format_page.hpp"
#include "sim/sim_json.hpp"

namespace tre::testing {
namespace {

// The page's flight: started, nothing flown yet.
flight::ActiveFlight page_flight() {
  flight::ActiveFlight f;
  f.ctx.pirep_id = "p-1001";
  f.ctx.callsign = "TVR123";
  f.ctx.flight_number = "123";
  f.ctx.dep_icao = "EGLL";
  f.ctx.arr_icao = "EHAM";
  f.ctx.alt_icao = "EBBR";
  f.ctx.aircraft = api::AircraftRef{42, "G-TRLN", "A320", "A320-200", std::string("EGLL"), std::nullopt};
  f.ctx.simulator = sim::SimKind::Msfs;
  f.ctx.sim_aircraft = "Airbus A320neo";
  f.ctx.network = flight::NetworkKind::Vatsim;
  f.ctx.sched_out = "2025-05-01T10:00:00Z";
  f.ctx.planned_fuel_kg = 5400;
  f.ctx.cruise_level = 350;
  f.ctx.started_at_ms = 1746093600000;
  f.tracker = flight::new_tracker(flight::PlanInfo{"EGLL", "EHAM", std::string("EBBR")}, 350);
  return f;
}

TEST(ActiveFlightPage, DocumentIsWhatTheServiceStores) {
  const std::string example = format_example("active-flight.md", "document");
  const flight::ActiveFlight flight = page_flight();
  auto doc = json::parse_strict(example);
  ASSERT_TRUE(doc) << doc.error().message << "\nthe code writes\n"
                   << json::write_pretty(flight::active_flight_to_json(flight));
  EXPECT_EQ(json::write_compact(*doc), flight::serialize_active_flight(flight))
      << "the code writes\n" << json::write_pretty(flight::active_flight_to_json(flight));
  auto back = flight::read_active_flight(*doc);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == flight);
}

std::string page_text() {
  std::ifstream in(format_page_path("active-flight.md"), std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

// The backticked names of the line after "<!-- keys: FORM WHICH -->"; none without that line.
std::set<std::string> page_keys(const std::string& text, const std::string& form, const std::string& which) {
  std::set<std::string> keys;
  const std::string marker = "<!-- keys: " + form + " " + which + " -->\n";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return keys;
  const std::size_t from = at + marker.size();
  const std::string line = text.substr(from, text.find('\n', from) - from);
  for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
    const std::size_t close = line.find('`', open + 1);
    keys.insert(line.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return keys;
}

// The document's keys from the table of the page's Shape section: "required" or "optional" in its
// last column.
std::pair<std::set<std::string>, std::set<std::string>> document_keys(const std::string& text) {
  std::set<std::string> required, optional;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string key = line.substr(3, line.find('`', 3) - 3);
    if (line.ends_with("| required |")) required.insert(key);
    if (line.ends_with("| optional |")) optional.insert(key);
  }
  return {required, optional};
}

std::set<std::string> object_keys(const json::Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// A form written whole, with every key it can have, and its reader.
struct Form {
  std::string name;
  json::Json full;
  std::function<bool(const json::Json&)> reads;
};

template <class Read>
std::function<bool(const json::Json&)> reader(Read read) {
  return [read](const json::Json& v) { return read(v).ok(); };
}

// Every key the page names for a form is one the writer writes, and the other way round; a form
// without one of its required keys does not read, and one without any one optional key does.
void check_form(const std::string& name, const json::Json& full, const std::set<std::string>& required,
                const std::set<std::string>& optional, const std::function<bool(const json::Json&)>& reads) {
  SCOPED_TRACE(name);
  EXPECT_FALSE(required.empty());
  std::set<std::string> listed = required;
  listed.insert(optional.begin(), optional.end());
  EXPECT_EQ(listed, object_keys(full)) << "the page's keys against the written form";
  EXPECT_TRUE(reads(full));
  for (const auto& key : listed) {
    json::Json without = full;
    without.erase(key);
    EXPECT_EQ(reads(without), optional.count(key) == 1) << key;
  }
}

TEST(ActiveFlightPage, EachPartListsItsKeysAndWhichAreRequired) {
  const std::string text = page_text();
  flight::Landing landing{-300, 1.2, 4, 1746097200000, 1, std::string("EHAM"), false};
  sim::SimState sample;
  sample.doors_open = true;
  sample.shared_seat = sim::SharedSeat{true, 1};
  flight::CompleteFlight report;
  report.zfw_kg = report.tow_kg = report.ldw_kg = report.cruise_level = report.touchdown_dist_ft = 1;
  report.dep_gate = report.arr_gate = report.dep_runway = report.arr_runway = report.delay_code =
      report.notes = "x";
  report.touchdown_pitch = 3.5;
  const Form forms[] = {
      {"tracker", flight::tracker_to_json(page_flight().tracker), reader(flight::read_tracker)},
      {"mark", flight::mark_to_json(flight::Mark{}), reader(flight::read_mark)},
      {"landing", flight::landing_to_json(landing), reader(flight::read_landing)},
      {"sample", sim::sim_state_json(sample), reader(sim::read_sim_state)},
      {"inbox", flight::inbox_item_to_json(flight::InboxItem{{"u-1", flight::UplinkKind::Telex, "OPS", "Hi", "t"}, "t"}),
       reader(flight::deserialize_inbox_item)},
      {"completion", flight::complete_flight_to_json(report), reader(flight::read_complete_flight)},
  };
  for (const auto& form : forms) {
    check_form(form.name, form.full, page_keys(text, form.name, "required"), page_keys(text, form.name, "optional"),
               form.reads);
  }

  // The document itself, with every key it can have.
  flight::ActiveFlight whole = page_flight();
  whole.filing = report;
  whole.last_report_ok_ms = 1;
  whole.last_error = "x";
  whole.last_sample = sample;
  whole.filing_error = "x";
  whole.filing_sent = true;
  const auto [required, optional] = document_keys(text);
  check_form("document", flight::active_flight_to_json(whole), required, optional,
             reader(flight::read_active_flight));
  // The two keys written only when present are left out otherwise, and a null is no boolean.
  const json::Json plain = flight::active_flight_to_json(page_flight());
  EXPECT_FALSE(plain.contains("filingError"));
  EXPECT_FALSE(plain.contains("filingSent"));
  json::Json null_sent = plain;
  null_sent["filingSent"] = nullptr;
  EXPECT_FALSE(flight::read_active_flight(null_sent));
}

}  // namespace
}  // namespace tre::testing

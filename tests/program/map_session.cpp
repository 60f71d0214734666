// The Map area as a pilot meets it in the real program: signed in against the fake airline, a
// flight started from a bid with the stand-in simulator parked at the departure, the Map opened from
// the top bar, and the airline's live map drawn by the page: land and graticule, one symbol per
// flight that has a position (the pilot's own in green, none for a flight whose position is
// broken), the side panel's list and a flight's details, the chosen route over the date line, and
// the next poll bringing what changed at the airline.
//
// What the window draws is read off the map's own canvas: its 2D drawing calls are recorded in the
// page (in canvas pixels, with the transform the page had set) and its pixels are read back. The
// pilot's moves are real clicks (WebDriver element commands and pointer actions).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "fakes/airline/airline_server.hpp"
#include "program/program_page.hpp"
#include "program/stand_in.hpp"

namespace tre::test {
namespace {

namespace fs = std::filesystem;
using fake::Json;

// Records what the map's canvas is asked to draw, frame by frame (a frame starts where the page
// sets its base transform). Points are kept in CSS pixels of the canvas. Each aircraft symbol (a
// filled polygon of many corners under a rotation) is paired with the callsign written after it.
// The last frame is window.mapRec.frame; window.mapRec.trail keeps [frame, callsign, x, y, page
// time in ms] of every labelled symbol of every frame since the last mark, so a glide can be
// followed afterwards.
const char* kRecordCanvas = R"JS(
  if (window.mapRec) return true;
  const rec = window.mapRec = { frame: null, frames: 0, trail: [], nonFinite: 0 };
  const P = CanvasRenderingContext2D.prototype;
  const mine = (ctx) => ctx.canvas && ctx.canvas.closest && ctx.canvas.closest('.canvas-wrap');
  let path = [];
  let pending = null;  // the symbol drawn last in this frame, until its callsign comes
  let scale = 1;       // device pixels per CSS pixel, taken at the start of each frame
  let m = null;        // the current transform, read again after anything that may change it
  const matrix = (ctx) => (m = m || ctx.getTransform());
  const pt = (ctx, x, y) => {
    const t = matrix(ctx);
    const p = [(t.a * x + t.c * y + t.e) / scale, (t.b * x + t.d * y + t.f) / scale];
    if (!Number.isFinite(p[0]) || !Number.isFinite(p[1])) rec.nonFinite++;
    return p;
  };
  const wrap = (name, before, after) => {
    const original = P[name];
    P[name] = function (...args) {
      const ours = mine(this);
      if (ours && before) before(this, args);
      const result = original.apply(this, args);
      if (ours && after) after(this, args);
      return result;
    };
  };
  for (const name of ['translate', 'rotate', 'scale', 'transform', 'resetTransform', 'save', 'restore']) {
    wrap(name, null, () => { m = null; });
  }
  wrap('setTransform', null, (ctx) => {
    m = null;
    scale = ctx.canvas.width / Math.max(1, ctx.canvas.getBoundingClientRect().width);
    rec.frames++;
    rec.frame = { n: rec.frames, ops: [] };
    pending = null;
  });
  wrap('beginPath', () => { path = []; });
  wrap('moveTo', (ctx, [x, y]) => path.push([pt(ctx, x, y)]));
  wrap('lineTo', (ctx, [x, y]) => {
    if (path.length === 0) path.push([]);
    path[path.length - 1].push(pt(ctx, x, y));
  });
  wrap('arc', (ctx, [x, y, r]) => path.push({ arc: pt(ctx, x, y), r: r / scale }));
  wrap('rect', (ctx, [x, y, w, h]) =>
    path.push([pt(ctx, x, y), pt(ctx, x + w, y), pt(ctx, x + w, y + h), pt(ctx, x, y + h)]));
  const shape = (ctx, op, rule) => {
    const t = matrix(ctx);
    return { op, rule: rule || 'nonzero', fill: ctx.fillStyle, stroke: ctx.strokeStyle, alpha: ctx.globalAlpha,
             dash: ctx.getLineDash().length > 0, rot: Math.atan2(t.b, t.a) * 180 / Math.PI,
             at: [t.e / scale, t.f / scale], paths: path.slice() };
  };
  wrap('fill', (ctx, [rule]) => {
    if (!rec.frame) return;
    const s = shape(ctx, 'fill', typeof rule === 'string' ? rule : undefined);
    rec.frame.ops.push(s);
    const only = s.paths.length === 1 && Array.isArray(s.paths[0]) ? s.paths[0] : null;
    const translated = s.at[0] !== 0 || s.at[1] !== 0;
    pending = only && only.length >= 12 && only.length <= 40 && translated ? s : null;
    if (pending) pending.symbol = true;
  });
  wrap('stroke', (ctx) => { if (rec.frame) rec.frame.ops.push(shape(ctx, 'stroke')); });
  wrap('fillText', (ctx, [text, x, y]) => {
    if (!rec.frame) return;
    rec.frame.ops.push({ op: 'text', text: String(text), at: pt(ctx, x, y), fill: ctx.fillStyle });
    if (pending && !pending.label) {
      pending.label = String(text);
      rec.trail.push([rec.frames, pending.label, pending.at[0], pending.at[1], performance.now()]);
      if (rec.trail.length > 20000) rec.trail.splice(0, 10000);
      pending = null;
    }
  });
  return true;)JS";

// The last frame in short: the canvas's size; the graticule (the frame's first stroke: its
// vertical lines' x and horizontal lines' y); the land (the even-odd fill: rings, corners, the
// longest edge across); the dashed route (pieces, longest edge); the symbols (callsign, centre,
// rotation, fill colour as the page's colour names, whether every corner is finite) and halos.
const char* kFrame = R"JS(
  const rec = window.mapRec;
  const f = rec && rec.frame;
  if (!f) return null;
  const canvas = document.querySelector('.canvas-wrap canvas');
  const box = canvas.getBoundingClientRect();
  const scratch = document.createElement('canvas').getContext('2d');
  const css = getComputedStyle(document.documentElement);
  const colour = (v) => { scratch.fillStyle = '#000'; scratch.fillStyle = v; return scratch.fillStyle; };
  const names = {};
  for (const n of ['ok', 'accent', 'ink']) names[colour(css.getPropertyValue('--' + n).trim())] = n;
  const name = (v) => names[colour(v)] || colour(v);
  // The longest edge across, leaving out edges that run along the world's top or bottom border
  // (a ring around a pole is closed along it).
  let top = null;
  let bottom = null;
  const border = (a, b) => [top, bottom].some((y) => y !== null && Math.abs(a[1] - y) < 0.5 && Math.abs(b[1] - y) < 0.5);
  const longest = (paths, closed) => {
    let most = 0;
    for (const p of paths) {
      if (!Array.isArray(p)) continue;
      for (let i = 1; i < p.length + (closed ? 1 : 0); i++) {
        const a = p[i - 1];
        const b = p[i % p.length];
        if (!border(a, b)) most = Math.max(most, Math.abs(b[0] - a[0]));
      }
    }
    return most;
  };
  const out = { frame: f.n, width: box.width, height: box.height, nonFinite: rec.nonFinite,
                meridians: [], parallels: [], land: null, route: null, symbols: [], halos: 0, texts: [] };
  const grid = f.ops.find((o) => o.op === 'stroke');
  for (const p of grid ? grid.paths : []) {
    if (!Array.isArray(p) || p.length !== 2) continue;
    if (Math.abs(p[0][0] - p[1][0]) < 0.01) {
      out.meridians.push(p[0][0]);
      top = p[0][1];
      bottom = p[1][1];
    }
    else if (Math.abs(p[0][1] - p[1][1]) < 0.01) out.parallels.push(p[0][1]);
  }
  out.meridians.sort((a, b) => a - b);
  out.parallels.sort((a, b) => a - b);
  const land = f.ops.find((o) => o.op === 'fill' && o.rule === 'evenodd');
  if (land) {
    const rings = land.paths.filter(Array.isArray);
    out.land = { rings: rings.length, corners: rings.reduce((n, r) => n + r.length, 0), longest: longest(rings, true),
                 outlined: f.ops.some((o) => o.op === 'stroke' && o.paths.length === land.paths.length) };
  }
  const route = f.ops.find((o) => o.op === 'stroke' && o.dash);
  if (route) out.route = { pieces: route.paths.filter(Array.isArray).length, longest: longest(route.paths, false) };
  for (const o of f.ops) {
    if (o.symbol) {
      const corners = o.paths[0];
      out.symbols.push({ label: o.label || '', x: o.at[0], y: o.at[1], rot: Math.round(((o.rot % 360) + 360) % 360),
                         fill: name(o.fill), finite: corners.every((c) => Number.isFinite(c[0]) && Number.isFinite(c[1])),
                         inside: corners.every((c) => c[0] > -60 && c[1] > -60 && c[0] < box.width + 60 && c[1] < box.height + 60) });
    } else if (o.op === 'fill' && o.paths.length === 1 && o.paths[0].arc && o.alpha < 0.5) {
      out.halos++;
    } else if (o.op === 'text') {
      out.texts.push(o.text);
    }
  }
  return out;)JS";

// Whether the canvas's pixels within `r` of (x, y) hold the colour of the page's variable `name`.
const char* kPaintedNear = R"JS(
  const [x, y, r, name] = arguments;
  const canvas = document.querySelector('.canvas-wrap canvas');
  const s = canvas.width / canvas.getBoundingClientRect().width;
  const scratch = document.createElement('canvas').getContext('2d');
  scratch.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--' + name).trim();
  scratch.fillRect(0, 0, 1, 1);
  const want = scratch.getImageData(0, 0, 1, 1).data;
  const side = Math.ceil(2 * r * s);
  const px = canvas.getContext('2d').getImageData(Math.round((x - r) * s), Math.round((y - r) * s), side, side).data;
  for (let i = 0; i < px.length; i += 4) {
    if (Math.abs(px[i] - want[0]) < 24 && Math.abs(px[i + 1] - want[1]) < 24 && Math.abs(px[i + 2] - want[2]) < 24) return true;
  }
  return false;)JS";

// The side panel's list, top to bottom: each button's lines.
const char* kList = R"JS(
  return [...document.querySelectorAll('aside ul li button')]
      .map((b) => [...b.querySelectorAll('.callsign, .tag, .muted')].map((e) => e.textContent.trim()));)JS";

// The chosen flight's details: [label, value] pairs, with the head (callsign, route) first.
const char* kDetails = R"JS(
  const side = document.querySelector('aside');
  if (!side || !side.querySelector('dl')) return null;
  const out = [[side.querySelector('h2').innerText.trim(), side.querySelector('p').innerText.trim()]];
  const dts = [...side.querySelectorAll('dt')];
  for (const dt of dts) out.push([dt.innerText.trim(), dt.nextElementSibling.innerText.trim()]);
  return out;)JS";

Json place(const char* icao, double lat, double lon) { return Json{{"icao", icao}, {"lat", lat}, {"lon", lon}}; }

Json flight(int id, const char* callsign, Json lat, Json lon, Json heading, Json speed, const char* phase,
            Json dep, Json arr) {
  return Json{{"id", id},           {"callsign", callsign},   {"lat", std::move(lat)},  {"lon", std::move(lon)},
              {"headingDeg", std::move(heading)}, {"groundSpeedKt", std::move(speed)}, {"altitudeFt", 35000},
              {"phase", phase},     {"network", "VATSIM"},    {"pilot", std::string("Pilot of ") + callsign},
              {"aircraft", "B77W"}, {"private", false},       {"dep", std::move(dep)}, {"arr", std::move(arr)}};
}

class MapSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path config = env("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.empty()) << "run through run-pilot-session.sh";
    // The stand-in simulator, reached through the program's own SimConnect client.
    const std::uint16_t port = free_loopback_port();
    write_simconnect_cfg(config, port);
    ASSERT_TRUE(sim_server_.start(port, fs::path(env("XDG_RUNTIME_DIR")) / "stand-in.sock"));
    // The pilot's bid leaves from Auckland, where the stand-in simulator parks its aircraft.
    Json pilot = airline_.pilot();
    pilot["locationIcao"] = "NZAA";
    pilot["privateFlights"] = true;  // the map then asks for the signed-in list
    airline_.set_pilot(pilot);
    const Json aircraft = Json{{"id", 31},           {"registration", "ZK-TVR"}, {"icaoType", "B77W"},
                               {"subfleet", "777-300ER"}, {"locationIcao", "NZAA"}, {"selcal", nullptr}};
    airline_.set_fleet(Json::array({aircraft}));
    airline_.set_bids(Json::array({Json{{"bidId", 601},        {"flightId", 9601},   {"flightNumber", "TVR88"},
                                        {"callsign", "TVR88"},  {"depIcao", "NZAA"},  {"arrIcao", "PHNL"},
                                        {"altIcao", "PHOG"},    {"stdUtc", "10:30"},  {"blockMinutes", 520},
                                        {"route", "DCT"},       {"level", 370},       {"aircraft", aircraft},
                                        {"eligibleTypes", Json::array({"B77W"})}}}));
    airline_.set_ofp(std::nullopt);
    airline_.set_public_live_map(Json::array());
    airline_.set_live_map(first_map());

    write_file(config / "org.trelonvorurura.acars" / "settings.json",
               "{\"baseUrlOverride\": \"" + airline_.base_url() + "\", \"sim\": \"msfs\"}\n");
    ASSERT_EQ(store_refresh_token(airline_.issue_refresh_token()), 0);
    ASSERT_EQ(driver_.start_session(TRE_PROGRAM, {"--automation"}), "");
    driver_.execute_async(kPageReady);
  }

  // Six flights: the pilot's own at Auckland with no heading; one taxiing in Lisbon; one just west
  // of the date line with a heading past 360; a private one cruising over the Atlantic with a
  // heading below zero; one with no latitude; one off the globe.
  static Json first_map() {
    Json privately = flight(5, "TVR777", 50.0, -30.0, -90, 480, "CRUISE", place("EGLL", 51.47, -0.4543),
                            place("KJFK", 40.64, -73.78));
    privately["private"] = true;
    privately["crew"] = Json::array({"Rui Costa", "Mia <b>Sato</b>"});
    return Json::array({
        flight(1, "TVR88", -37.012, 174.7863, nullptr, 0, "BOARDING", place("NZAA", -37.012, 174.7863),
               place("PHNL", 21.3206, -157.9242)),
        flight(2, "TVR123", 38.77, -9.13, 10, 25, "TAXI_OUT", place("LPPT", 38.7742, -9.1342),
               place("LPPR", 41.2481, -8.6814)),
        flight(3, "TVR301", -12.0, 179.9, 450, 0, "CRUISE", place("NFFN", -17.7554, 177.443),
               place("PHNL", 21.3206, -157.9242)),
        privately,
        flight(6, "TVR404", nullptr, 12.0, 90, 300, "CLIMB", place("LIRF", 41.8, 12.25), place("LIMC", 45.63, 8.72)),
        flight(7, "TVR405", 123.4, 400.0, 9999, 300, "DESCENT", place("LFPG", 49.0, 2.55), place("EGLL", 51.47, -0.45)),
    });
  }

  std::string page_text() { return test::page_text(driver_); }
  bool page_shows(const std::string& text) { return test::page_shows(driver_, text); }

  // The element a script returns, once it returns one; empty after the give-up bound.
  std::string element(const std::string& script, const json& args = json::array()) {
    return test::element(driver_, script, args);
  }
  // A real click on the first button whose text is `label` (inside `scope`, a CSS selector).
  void click_button(const std::string& label, const std::string& scope = "body") {
    const std::string id = element(
        "return [...document.querySelectorAll(arguments[1] + ' button')].find((b) => b.textContent.trim() === arguments[0]) || null",
        json::array({label, scope}));
    ASSERT_FALSE(id.empty()) << "no button \"" << label << "\":\n" << page_text();
    driver_.post(driver_.session("/element/" + id + "/click"), json::object());
  }
  // A press and release of the mouse at (x, y) of the map's canvas (CSS pixels from its corner).
  void click_map(double x, double y) {
    const std::string canvas = element("return document.querySelector('.canvas-wrap canvas')");
    ASSERT_FALSE(canvas.empty());
    const json box = driver_.execute("const b = document.querySelector('.canvas-wrap canvas').getBoundingClientRect(); return [b.width, b.height];");
    const json origin = {{"element-6066-11e4-a52e-4f735466cecf", canvas}};
    const auto offset = [](double v) { return static_cast<int>(std::lround(v)); };
    driver_.post(driver_.session("/actions"),
                 {{"actions", json::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", json::array({
                                                 {{"type", "pointerMove"}, {"duration", 0}, {"origin", origin},
                                                  {"x", offset(x - box[0].get<double>() / 2)},
                                                  {"y", offset(y - box[1].get<double>() / 2)}},
                                                 {{"type", "pointerDown"}, {"button", 0}},
                                                 {{"type", "pointerUp"}, {"button", 0}},
                                             })}}})}});
  }

  json frame() { return driver_.execute(kFrame); }
  // The last frame once `pred` holds for it (drawn after the state the test waits for).
  template <class Pred>
  json frame_where(Pred pred) {
    json f;
    eventually([&] {
      f = frame();
      return f.is_object() && pred(f);
    });
    return f;
  }
  static const json* symbol(const json& f, const std::string& label) {
    for (const auto& s : f["symbols"]) {
      if (s["label"] == label) return &s;
    }
    return nullptr;
  }
  static std::vector<std::string> labels(const json& f) {
    std::vector<std::string> out;
    for (const auto& s : f["symbols"]) out.push_back(s["label"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  fake::AirlineServer airline_;
  StandInServer sim_server_;  // outlives the program
  WebDriver driver_;
};

// Where the page must put a position, from the graticule it drew: the meridians at −180 and 180
// give the world's width and its west edge, the equator its middle (Web Mercator).
struct Projection {
  double west = 0, width = 0, equator = 0;
  explicit Projection(const json& f) {
    const auto& m = f["meridians"];
    west = m.front().get<double>();
    width = m.back().get<double>() - west;
    equator = f["parallels"][2].get<double>();
  }
  double x(double lon) const { return west + (lon + 180) / 360 * width; }
  double y(double lat) const {
    const double phi = lat * std::numbers::pi / 180;
    return equator - width / (2 * std::numbers::pi) * std::log(std::tan(std::numbers::pi / 4 + phi / 2));
  }
};

TEST_F(MapSession, DrawsTheAirlinesFlightsAndFollowsTheNextPoll) {
  ASSERT_TRUE(page_shows("Ana Lima")) << page_text();

  // The pilot's own flight: the bid flown from Auckland, where the stand-in parks its aircraft.
  const std::string fly = element("return document.querySelector('button[aria-label=\"Fly TVR88 from NZAA to PHNL\"]')");
  ASSERT_FALSE(fly.empty()) << page_text();
  driver_.post(driver_.session("/element/" + fly + "/click"), json::object());
  ASSERT_TRUE(page_shows("Flight setup")) << page_text();
  ASSERT_TRUE(eventually([&] { return driver_.execute(kButtonEnabled, json::array({"Start flight"})).get<bool>(); }))
      << page_text();
  click_button("Start flight");
  ASSERT_TRUE(page_shows("Flight log")) << page_text();

  // The Map, from the top bar.
  driver_.execute(kRecordCanvas);
  click_button("Map", "header");
  ASSERT_TRUE(page_shows("6 flights in progress.")) << page_text();
  EXPECT_TRUE(eventually([&] { return airline_.count("GET", "/api/acars/v1/livemap") > 0; }))
      << "the map never asked for the signed-in list";

  // The list: the pilot's own first, the rest by callsign, each with its route and phase; the
  // flights without a usable position are listed too.
  const json list = driver_.execute(kList);
  EXPECT_EQ(list, json::array({
                      json::array({"TVR88", "You", "NZAA to PHNL · Boarding"}),
                      json::array({"TVR123", "LPPT to LPPR · Taxi out"}),
                      json::array({"TVR301", "NFFN to PHNL · Cruise"}),
                      json::array({"TVR404", "LIRF to LIMC · Climb"}),
                      json::array({"TVR405", "LFPG to EGLL · Descent"}),
                      json::array({"TVR777", "Private", "EGLL to KJFK · Cruise"}),
                  }))
      << list;

  // The drawing: graticule, land, and one symbol per flight with a position, each where the
  // projection puts it and turned to its heading.
  json f = frame_where([](const json& f) {
    return labels(f) == std::vector<std::string>{"TVR123", "TVR301", "TVR777", "TVR88"};
  });
  ASSERT_TRUE(f.is_object()) << "nothing drawn on the map";
  EXPECT_EQ(f["meridians"].size(), 13u) << f["meridians"];
  EXPECT_EQ(f["parallels"].size(), 5u) << f["parallels"];
  ASSERT_TRUE(f["land"].is_object()) << "no land drawn";
  EXPECT_GE(f["land"]["rings"].get<int>(), 125) << f["land"];
  EXPECT_GE(f["land"]["corners"].get<int>(), 4000) << f["land"];
  EXPECT_TRUE(f["land"]["outlined"].get<bool>());
  ASSERT_EQ(f["meridians"].size(), 13u);
  const Projection at(f);
  ASSERT_GT(at.width, 100) << f["meridians"];
  // No edge of the coastline runs across the map (the rings over the date line stay whole).
  EXPECT_LT(f["land"]["longest"].get<double>(), at.width / 4) << f["land"];
  EXPECT_EQ(f["nonFinite"], 0) << "a drawing call got a coordinate that is not a number";

  EXPECT_EQ(labels(f), (std::vector<std::string>{"TVR123", "TVR301", "TVR777", "TVR88"})) << f["symbols"];
  struct Expect {
    const char* callsign;
    double lat, lon;
    int rot;
    const char* fill;
  };
  for (const Expect& e : {Expect{"TVR88", -37.012, 174.7863, 0, "ok"}, Expect{"TVR123", 38.77, -9.13, 10, "ink"},
                          Expect{"TVR301", -12.0, 179.9, 90, "ink"}, Expect{"TVR777", 50.0, -30.0, 270, "ink"}}) {
    const json* s = symbol(f, e.callsign);
    ASSERT_NE(s, nullptr) << e.callsign << " not drawn: " << f["symbols"];
    EXPECT_NEAR((*s)["x"].get<double>(), at.x(e.lon), 2.0) << e.callsign;
    EXPECT_NEAR((*s)["y"].get<double>(), at.y(e.lat), 2.0) << e.callsign;
    EXPECT_EQ((*s)["rot"], e.rot) << e.callsign;
    EXPECT_EQ((*s)["fill"].get<std::string>(), std::string(e.fill)) << e.callsign;
    EXPECT_TRUE((*s)["finite"].get<bool>() && (*s)["inside"].get<bool>()) << *s;
  }
  // The pilot's own flight is painted green; the others are not.
  const json* own = symbol(f, "TVR88");
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(driver_.execute(kPaintedNear, json::array({(*own)["x"], (*own)["y"], 4, "ok"})).get<bool>());
  const json* other = symbol(f, "TVR123");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(driver_.execute(kPaintedNear, json::array({(*other)["x"], (*other)["y"], 4, "ok"})).get<bool>());

  // A click on a symbol chooses it: its details beside the map, its route dashed over the date
  // line in two pieces, none running across the map.
  const json* pick = symbol(f, "TVR301");
  ASSERT_NE(pick, nullptr);
  click_map((*pick)["x"].get<double>(), (*pick)["y"].get<double>());
  if (HasFatalFailure()) return;
  json details;
  eventually([&] { return (details = driver_.execute(kDetails)).is_array(); });
  EXPECT_EQ(details, json::array({
                         json::array({"TVR301", "NFFN to PHNL"}),
                         json::array({"Pilot", "Pilot of TVR301"}),
                         json::array({"Aircraft", "B77W"}),
                         json::array({"Phase", "Cruise"}),
                         json::array({"Altitude", "35,000 ft"}),
                         json::array({"Ground speed", "0 kt"}),
                         json::array({"Network", "VATSIM"}),
                     }))
      << details << "\n" << page_text();
  f = frame_where([](const json& f) { return f["route"].is_object(); });
  ASSERT_TRUE(f["route"].is_object()) << "no route drawn for the chosen flight";
  EXPECT_EQ(f["route"]["pieces"], 2) << f["route"];
  EXPECT_LT(f["route"]["longest"].get<double>(), at.width / 4) << f["route"];
  EXPECT_EQ(f["halos"], 1);
  const json* chosen = symbol(f, "TVR301");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ((*chosen)["fill"], "accent");
  for (const char* code : {"NFFN", "PHNL"}) {
    EXPECT_NE(std::find(f["texts"].begin(), f["texts"].end(), code), f["texts"].end()) << code << f["texts"];
  }

  // Back to the list; then the private flight's details from its entry, with its crew.
  click_button("All flights");
  EXPECT_TRUE(eventually([&] { return driver_.execute(kList).size() == 6; }));
  const std::string entry = element(
      "return [...document.querySelectorAll('aside ul li button')].find((b) => b.innerText.startsWith('TVR777')) || null");
  ASSERT_FALSE(entry.empty());
  driver_.post(driver_.session("/element/" + entry + "/click"), json::object());
  eventually([&] { return (details = driver_.execute(kDetails)).is_array(); });
  ASSERT_TRUE(details.is_array()) << page_text();
  EXPECT_EQ(details[1], json::array({"Pilot", "Pilot of TVR777"}));
  EXPECT_EQ(details[2], json::array({"Crew", "Rui Costa, Mia <b>Sato</b>"}));  // names are text
  click_button("All flights");

  // Between polls the cruising flight moves on by itself (westwards, on its heading); the taxiing
  // one stays where it was reported. The fake's every answer repeats the same reports, so a poll
  // glides the symbol back to its report, as it should: the check takes a stretch of drawing that
  // no poll reached. It starts as a poll is asked for, leaves out its first 4 s for that poll's
  // answer (drawn, then 1.2 s of glide) and ends before the next poll (15 s on); should a poll
  // still fall into it (the fake saw another request), the next stretch is drawn.
  const auto polls = [&] { return airline_.count("GET", "/api/acars/v1/livemap"); };
  const char* kStretch = R"JS(
    const of = (c) => window.mapRec.trail.filter((t) => t[1] === c);
    const all = of('TVR777');
    if (all.length === 0) return null;
    const late = (t) => t[4] >= all[0][4] + 4000;
    const xs = (c) => of(c).filter(late).map((t) => t[2]);
    return { span: all[all.length - 1][4] - all[0][4], moved: [xs('TVR777'), xs('TVR123')] };)JS";
  json moved;
  for (int stretch = 0; stretch < 3 && moved.is_null(); ++stretch) {
    const std::size_t before = polls();
    ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return polls() > before; })) << "no poll";
    const std::size_t asked = polls();
    driver_.execute("window.mapRec.trail = []; return null;");
    json drawn;
    ASSERT_TRUE(within(std::chrono::seconds(40), [&] {
      drawn = driver_.execute(kStretch);
      return drawn.is_object() && drawn["span"].get<double>() >= 7000 && drawn["moved"][0].size() > 1 &&
             !drawn["moved"][1].empty();
    })) << drawn;
    if (polls() == asked) moved = drawn["moved"];
  }
  ASSERT_FALSE(moved.is_null()) << "a poll fell into every stretch of drawing";
  EXPECT_LT(moved[0].back().get<double>(), moved[0].front().get<double>()) << moved[0];
  EXPECT_TRUE(std::is_sorted(moved[0].rbegin(), moved[0].rend())) << moved[0];
  EXPECT_EQ(moved[1].front(), moved[1].back()) << moved[1];

  // The airline's next list: the taxiing flight has left, the one without a latitude now has one,
  // and the one by the date line has crossed it. The next poll brings it (polls come every 15 s;
  // the bound only gives up).
  driver_.execute("window.mapRec.trail = []; window.mapRec.mark = window.mapRec.frames; return null;");
  Json next = first_map();
  next.erase(1);                                     // TVR123
  next[1]["lon"] = -179.9;                           // TVR301
  next[3]["lat"] = 41.9;                             // TVR404
  airline_.set_live_map(next);
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return page_text().find("5 flights in progress.") != std::string::npos; }))
      << page_text();
  // Fit all: the flights now span the date line, so the whole world is in view.
  const int fit_mark = driver_.execute("return window.mapRec.frames").get<int>();
  click_button("Fit all");
  // (once TVR301 has glided to its new report)
  f = frame_where([](const json& f) {
    const json* s = symbol(f, "TVR301");
    return f["meridians"].size() == 13 && s != nullptr &&
           std::abs((*s)["x"].get<double>() - Projection(f).x(-179.9)) < 2.0;
  });
  EXPECT_EQ(labels(f), (std::vector<std::string>{"TVR301", "TVR404", "TVR777", "TVR88"})) << f["symbols"];
  const Projection world(f);
  for (const Expect& e : {Expect{"TVR301", -12.0, -179.9, 90, "ink"}, Expect{"TVR404", 41.9, 12.0, 90, "ink"}}) {
    const json* s = symbol(f, e.callsign);
    ASSERT_NE(s, nullptr) << e.callsign << " not drawn: " << f["symbols"];
    EXPECT_NEAR((*s)["x"].get<double>(), world.x(e.lon), 2.0) << e.callsign;
    EXPECT_NEAR((*s)["y"].get<double>(), world.y(e.lat), 2.0) << e.callsign;
    EXPECT_EQ((*s)["rot"], e.rot) << e.callsign;
  }
  EXPECT_EQ(f["nonFinite"], 0);
  EXPECT_EQ(driver_.execute(kList).size(), 5u);

  // On its way over the date line the symbol glided the short way: in no frame was it drawn
  // anywhere between the meridians at 150° west and 150° east of the view of that frame.
  const json trail = driver_.execute("return window.mapRec.trail.filter((t) => t[1] === 'TVR301');");
  ASSERT_FALSE(trail.empty());
  json across = json::array();
  for (const auto& t : trail) {
    const Projection& view = t[0].get<int>() <= fit_mark ? at : world;
    const double x = t[2].get<double>();
    if (x > view.x(-150) && x < view.x(150)) across.push_back(t);
  }
  EXPECT_TRUE(across.empty()) << "TVR301 drawn across the map: [frame, callsign, x, y] " << across;
}

}  // namespace
}  // namespace tre::test

import { describe, expect, it } from 'vitest';
import land from 'virtual:land-outline';
import {
  FIRST_VIEW,
  GLIDE_MS,
  details,
  destination,
  fitView,
  fromScreen,
  heading,
  listOrder,
  moving,
  nextMotion,
  pan,
  position,
  project,
  readFlights,
  route,
  shownAt,
  splitAtAntimeridian,
  toScreen,
  unproject,
  wheelZoom,
  wrapLon,
  type Motion,
} from './map';
import type { LiveFlight } from './types';

function live(over: Partial<LiveFlight> = {}): LiveFlight {
  return {
    id: 1,
    callsign: 'TVR1',
    lat: 10,
    lon: 20,
    headingDeg: 90,
    groundSpeedKt: 0,
    altitudeFt: 0,
    phase: 'CRUISE',
    network: null,
    pilot: 'Ana Lind',
    crew: [],
    aircraft: 'A320',
    private: false,
    dep: { icao: 'KSEA', lat: 47.45, lon: -122.31 },
    arr: { icao: 'KSFO', lat: 37.62, lon: -122.38 },
    ...over,
  };
}

const near = (a: number, b: number, digits = 6) => expect(a).toBeCloseTo(b, digits);

describe('the projection', () => {
  it.each([
    [0, 0, 0, 128, 128],
    [-180, 0, 0, 0, 128],
    [180, 0, 1, 512, 256],
    [0, 85.05, 0, 128, 0],
    [0, 89.9, 0, 128, 0],
    [0, -90, 2, 512, 1024],
  ])('lon %s lat %s at zoom %s is x %s y %s', (lon, lat, zoom, x, y) => {
    const p = project(lon, lat, zoom);
    near(p.x, x, 3);
    near(p.y, y, 0);
  });

  it.each([
    [-122.3, 47.4, 1.2],
    [139.8, -35.5, 4],
    [179.9, 84, 9],
  ])('the inverse gives back %s, %s at zoom %s', (lon, lat, zoom) => {
    const p = project(lon, lat, zoom);
    const back = unproject(p.x, p.y, zoom);
    near(back.lon, lon);
    near(back.lat, lat);
  });

  it('puts the view’s centre in the canvas’s middle, and back', () => {
    const view = { lon: -40, lat: 40, zoom: 3 };
    const c = toScreen(view, 800, 500, -40, 40);
    expect([c.x, c.y]).toEqual([400, 250]);
    const q = fromScreen(view, 800, 500, 123, 456);
    const s = toScreen(view, 800, 500, q.lon, q.lat);
    near(s.x, 123);
    near(s.y, 456);
  });
});

describe('fitting the view', () => {
  it.each([
    ['no flights', [], 800, 500],
    ['a canvas of no size', [{ lon: 0, lat: 0 }], 0, 500],
  ])('%s gives the first view', (_, points, w, h) => {
    expect(fitView(points, w, h)).toEqual(FIRST_VIEW);
  });

  it('takes the box with 3° around the flights and the smaller of the two scales', () => {
    const v = fitView([{ lon: -10, lat: 40 }, { lon: 10, lat: 50 }], 800, 600);
    const a = project(-13, 53, 0);
    const b = project(13, 37, 0);
    const want = Math.log2(Math.min(680 / (b.x - a.x), 520 / (b.y - a.y)));
    near(v.zoom, want);
    near(v.lon, 0);
  });

  it('never fits closer than 7, nor further than 0.6', () => {
    expect(fitView([{ lon: 5, lat: 5 }], 4000, 4000).zoom).toBe(7);
    expect(fitView([{ lon: -170, lat: -79 }, { lon: 170, lat: 79 }], 200, 150).zoom).toBe(0.6);
  });
});

describe('the wheel and the drag', () => {
  it.each([
    [1, -100000, 9],
    [1, 100000, 0.6],
    [2, 100, 2 - 0.22],
  ])('from zoom %s a wheel delta of %s gives %s', (zoom, delta, want) => {
    near(wheelZoom({ lon: 0, lat: 0, zoom }, 800, 500, 400, 250, delta).zoom, want);
  });

  it('keeps the point under the pointer where it is', () => {
    const view = { lon: 10, lat: 20, zoom: 2 };
    const under = fromScreen(view, 800, 500, 620, 140);
    const zoomed = wheelZoom(view, 800, 500, 620, 140, -300);
    const s = toScreen(zoomed, 800, 500, under.lon, under.lat);
    near(s.x, 620, 4);
    near(s.y, 140, 4);
  });

  it('keeps the centre within −180..180 and −80..84 while panning', () => {
    expect(pan({ lon: 170, lat: 0, zoom: 3 }, -100000, 0).lon).toBe(180);
    expect(pan({ lon: 0, lat: 80, zoom: 3 }, 0, 100000).lat).toBe(84);
    expect(pan({ lon: 0, lat: -70, zoom: 3 }, 0, -100000).lat).toBe(-80);
  });
});

describe('reading the live map', () => {
  it.each([
    ['null', null, null],
    ['NaN', Number.NaN, 10],
    ['a latitude beyond the pole', 91, 10],
    ['a longitude beyond the date line', 10, 180.5],
    ['text', '10', 20],
    ['infinity', 10, Number.POSITIVE_INFINITY],
  ])('a position that is %s is never drawn', (_, lat, lon) => {
    expect(position(lat, lon)).toBeNull();
    const motion = nextMotion(new Map(), [live({ lat: lat as number, lon: lon as number })], 0);
    expect(motion.size).toBe(0);
  });

  it.each([
    [null, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [450, 90],
    [-90, 270],
    [359.5, 359.5],
  ])('a heading of %s is drawn as %s', (h, want) => {
    expect(heading(h)).toBe(want);
  });

  it('skips elements that are not records and reads a missing list as empty', () => {
    expect(readFlights({ flights: [] })).toEqual([]);
    const read = readFlights([null, 7, 'x', [1], { id: 5, callsign: 'TVR5', lat: 1, lon: 2, headingDeg: 'north', crew: ['A', 'B'] }]);
    expect(read).toHaveLength(1);
    expect(read[0]).toMatchObject({ id: 5, callsign: 'TVR5', headingDeg: null, crew: ['A', 'B'], private: false, network: null });
  });
});

describe('moving the aircraft', () => {
  const motionOf = (f: LiveFlight, old: Map<string, Motion> = new Map(), now = 0) => nextMotion(old, [f], now);

  it('shows a new flight at its reported position at once', () => {
    const m = motionOf(live({ lat: 10, lon: 20, groundSpeedKt: 0 })).get('1')!;
    expect(shownAt(m, 0)).toEqual({ lat: 10, lon: 20 });
    expect(moving(m, 0)).toBe(false);
  });

  it.each([
    [25, false],
    [30, false],
    [31, true],
  ])('at %s kt a flight moves on between reports: %s', (gs, moves) => {
    const m = motionOf(live({ lat: 0, lon: 0, headingDeg: 90, groundSpeedKt: gs })).get('1')!;
    const later = shownAt(m, 3_600_000);
    if (moves) near(later.lon, gs / 60, 6);
    else expect(later).toEqual({ lat: 0, lon: 0 });
    expect(moving(m, 3_600_000)).toBe(moves);
  });

  it('does not move on without a heading, however fast', () => {
    const m = motionOf(live({ lat: 0, lon: 0, headingDeg: null, groundSpeedKt: 450 })).get('1')!;
    expect(shownAt(m, 60_000)).toEqual({ lat: 0, lon: 0 });
  });

  it('glides a known flight to its new report over 1.2 s, easing out', () => {
    const first = motionOf(live({ lat: 10, lon: 20, groundSpeedKt: 0 }), new Map(), 0);
    const next = motionOf(live({ lat: 12, lon: 24, groundSpeedKt: 0 }), first, 15_000);
    const m = next.get('1')!;
    expect(shownAt(m, 15_000)).toEqual({ lat: 10, lon: 20 });
    const half = shownAt(m, 15_000 + GLIDE_MS / 2);
    near(half.lat, 10 + 2 * 0.75);
    near(half.lon, 20 + 4 * 0.75);
    expect(shownAt(m, 15_000 + GLIDE_MS)).toEqual({ lat: 12, lon: 24 });
    expect(moving(m, 15_000 + GLIDE_MS)).toBe(false);
  });

  it('glides the short way over the date line', () => {
    const first = motionOf(live({ lat: 0, lon: 179.5 }), new Map(), 0);
    const m = motionOf(live({ lat: 0, lon: -179.5 }), first, 1000).get('1')!;
    for (let t = 1000; t <= 1000 + GLIDE_MS; t += 100) {
      const p = shownAt(m, t);
      expect(Math.abs(p.lon)).toBeGreaterThanOrEqual(179.5);
      expect(Math.abs(p.lon)).toBeLessThanOrEqual(180);
    }
  });

  it('dead-reckons over the date line into the other half of the world', () => {
    const m = motionOf(live({ lat: 0, lon: 179.9, headingDeg: 90, groundSpeedKt: 480 })).get('1')!;
    const p = shownAt(m, 60_000);
    // 480 kt for a minute is 8 nm, 0.1333° of arc
    near(p.lon, -179.9 + 0.1333 - 0.2, 3);
  });

  it('forgets a flight that left the list and starts a returning one without gliding', () => {
    const a = motionOf(live({ id: 'a', lat: 1, lon: 1 }));
    const b = nextMotion(a, [live({ id: 'b', lat: 5, lon: 5 })], 100);
    expect([...b.keys()]).toEqual(['b']);
    const back = nextMotion(b, [live({ id: 'a', lat: 2, lon: 2 })], 200);
    expect(shownAt(back.get('a')!, 200)).toEqual({ lat: 2, lon: 2 });
  });
});

describe('the great circle', () => {
  it('goes from one place to the other in 49 points; the same place twice gives one', () => {
    const r = route({ lat: 47.45, lon: -122.31 }, { lat: 51.47, lon: -0.45 });
    expect(r).toHaveLength(49);
    near(r[0].lat, 47.45);
    near(r[48].lon, -0.45);
    expect(route({ lat: 1, lon: 2 }, { lat: 1, lon: 2 })).toEqual([{ lat: 1, lon: 2 }]);
  });

  it('matches the destination formula along its way', () => {
    const p = destination(0, 0, 90, 10);
    near(p.lat, 0);
    near(p.lon, 10);
    near(destination(0, 170, 90, 20).lon, -170);
  });

  it('is cut at the date line instead of running across the map', () => {
    const pieces = splitAtAntimeridian(route({ lat: 37.62, lon: -122.38 }, { lat: 35.76, lon: 140.39 }));
    expect(pieces).toHaveLength(2);
    for (const piece of pieces) {
      for (let i = 1; i < piece.length; i++) expect(Math.abs(piece[i].lon - piece[i - 1].lon)).toBeLessThan(180);
    }
    expect(Math.abs(pieces[0][pieces[0].length - 1].lon)).toBe(180);
    expect(pieces[0][pieces[0].length - 1].lat).toBe(pieces[1][0].lat);
  });

  it('leaves a route that does not cross it whole', () => {
    expect(splitAtAntimeridian(route({ lat: 47, lon: -122 }, { lat: 51, lon: 0 }))).toHaveLength(1);
  });
});

describe('the land outline made at build time', () => {
  it('holds the world’s land at 0.1° with no edge across the map', () => {
    expect(land.length).toBeGreaterThanOrEqual(120);
    let points = 0;
    for (const polygon of land) {
      for (const ring of polygon) {
        points += ring.length / 2;
        for (let i = 0; i < ring.length; i++) expect(Math.round(ring[i] * 10) / 10).toBe(ring[i]);
        for (let i = 2; i < ring.length; i += 2) expect(Math.abs(ring[i] - ring[i - 2])).toBeLessThan(180);
        for (let i = 1; i < ring.length; i += 2) expect(Math.abs(ring[i])).toBeLessThanOrEqual(90);
      }
    }
    expect(points).toBeGreaterThan(4500);
    expect(points).toBeLessThan(6500);
  });
});

describe('the side panel', () => {
  it('lists the own flight first, then the rest by callsign', () => {
    const list = [live({ callsign: 'TVR9' }), live({ callsign: 'TVR10' }), live({ callsign: 'ABC1' }), live({ callsign: 'TVR5' })];
    expect(listOrder(list, 'TVR5').map((f) => f.callsign)).toEqual(['TVR5', 'ABC1', 'TVR10', 'TVR9']);
    expect(listOrder(list, null).map((f) => f.callsign)).toEqual(['ABC1', 'TVR10', 'TVR5', 'TVR9']);
  });

  it.each([
    [
      'everything known',
      { crew: ['Kai', 'Mo'], phase: 'GO_AROUND', altitudeFt: 12345.6, groundSpeedKt: 250.4, network: 'PILOTEDGE' },
      [['Pilot', 'Ana Lind'], ['Crew', 'Kai, Mo'], ['Aircraft', 'A320'], ['Phase', 'Go around'], ['Altitude', '12,346 ft'], ['Ground speed', '250 kt'], ['Network', 'PilotEdge']],
    ],
    [
      'nothing known',
      { crew: [], aircraft: null, phase: null, altitudeFt: null, groundSpeedKt: null, network: null },
      [['Pilot', 'Ana Lind'], ['Aircraft', '—'], ['Phase', '—'], ['Altitude', '—'], ['Ground speed', '—'], ['Network', 'Offline']],
    ],
    [
      'names the page does not know',
      { phase: 'HOLDING', network: 'IVAO', crew: [] },
      [['Pilot', 'Ana Lind'], ['Aircraft', 'A320'], ['Phase', 'HOLDING'], ['Altitude', '0 ft'], ['Ground speed', '0 kt'], ['Network', 'IVAO']],
    ],
  ])('details with %s', (_, over, want) => {
    expect(details(live(over))).toEqual(want);
  });

  it('normalises longitudes into −180..180', () => {
    expect([wrapLon(190), wrapLon(-190), wrapLon(180), wrapLon(-180), wrapLon(540)]).toEqual([-170, 170, 180, -180, 180]);
  });
});

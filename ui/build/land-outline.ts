// The map's land outline, made when the page is built: the public-domain Natural Earth land at
// 1:110m (npm world-atlas) decoded with topojson-client, rounded to 0.1° with repeated points
// dropped. A ring that crosses the antimeridian is made continuous (longitudes may then pass
// ±180) and, for every side it passes, also given shifted by 360° the other way: the page clips
// land to the world's width, so both halves show and no edge runs across the map. A ring around
// a pole is closed along that pole.
import { createRequire } from 'node:module';
import { feature } from 'topojson-client';
import type { Plugin } from 'vite';

// The TopoJSON document type, as the decoder takes it.
type Topology = Parameters<typeof feature>[0];

interface GeoFeature {
  geometry: { type: string; coordinates: number[][][] | number[][][][] };
}

/** One polygon: its rings, each a flat list of longitude, latitude pairs. */
export type LandPolygon = number[][];

const round = (v: number) => Math.round(v * 10) / 10;

function unwrap(ring: number[][]): number[][] {
  const out: number[][] = [];
  let shift = 0;
  for (let i = 0; i < ring.length; i++) {
    const [lon, lat] = ring[i];
    if (i > 0) {
      const jump = lon + shift - out[out.length - 1][0];
      if (jump > 180) shift -= 360;
      else if (jump < -180) shift += 360;
    }
    out.push([lon + shift, lat]);
  }
  return out;
}

function simplify(ring: number[][]): number[] {
  const flat: number[] = [];
  for (const [lon, lat] of ring) {
    const p = [round(lon), round(lat)];
    const n = flat.length;
    if (n >= 2 && flat[n - 2] === p[0] && flat[n - 1] === p[1]) continue;
    flat.push(p[0], p[1]);
  }
  // the closing point repeats the first: the page closes every ring itself
  const n = flat.length;
  if (n >= 4 && flat[0] === flat[n - 2] && flat[1] === flat[n - 1]) flat.splice(n - 2, 2);
  return flat;
}

function shifted(flat: number[], by: number): number[] {
  return flat.map((v, i) => (i % 2 === 0 ? round(v + by) : v));
}

/** The land polygons, ready for the page. */
export function landOutline(topology: Topology): LandPolygon[] {
  const decoded = feature(topology, topology.objects.land) as unknown as
    | { type: 'FeatureCollection'; features: GeoFeature[] }
    | (GeoFeature & { type: 'Feature' });
  const features = decoded.type === 'FeatureCollection' ? decoded.features : [decoded];
  const polygons: number[][][][] = [];
  for (const f of features) {
    const g = f.geometry;
    if (g.type === 'Polygon') polygons.push(g.coordinates as number[][][]);
    else if (g.type === 'MultiPolygon') polygons.push(...(g.coordinates as number[][][][]));
  }
  const out: LandPolygon[] = [];
  for (const polygon of polygons) {
    const rings = polygon.map((ring) => {
      const u = unwrap(ring);
      const first = u[0];
      const last = u[u.length - 1];
      if (Math.abs(last[0] - first[0]) > 180) {
        const pole = u.reduce((s, p) => s + p[1], 0) < 0 ? -90 : 90;
        // along the pole in steps, so that no single edge spans half the world
        const steps = Math.ceil(Math.abs(last[0] - first[0]) / 90);
        for (let k = 0; k <= steps; k++) u.push([last[0] + ((first[0] - last[0]) * k) / steps, pole]);
      }
      return simplify(u);
    });
    const lons = rings.flatMap((r) => r.filter((_, i) => i % 2 === 0));
    const min = Math.min(...lons);
    const max = Math.max(...lons);
    out.push(rings);
    if (max > 180) out.push(rings.map((r) => shifted(r, -360)));
    if (min < -180) out.push(rings.map((r) => shifted(r, 360)));
  }
  return out;
}

const ID = 'virtual:land-outline';

/** Serves the outline to the page as the module "virtual:land-outline". */
export function landOutlinePlugin(): Plugin {
  return {
    name: 'trelon-land-outline',
    resolveId(id) {
      return id === ID ? `\0${ID}` : null;
    },
    load(id) {
      if (id !== `\0${ID}`) return null;
      const require = createRequire(import.meta.url);
      const topology = require('world-atlas/land-110m.json');
      return `export default ${JSON.stringify(landOutline(topology))};`;
    },
  };
}

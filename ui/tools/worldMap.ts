// Build-time world map: Natural Earth 110 m countries (the world-atlas
// package, public domain) drawn with an equirectangular projection onto
// the map's 1,200 × 600 plane, one addressable path per country.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { geoEquirectangular, geoPath } from 'd3-geo';
import { feature } from 'topojson-client';
import type { Topology, GeometryCollection } from 'topojson-specification';
import type { Plugin } from 'vite';

export const HIGHLIGHTED = '600';

function slug(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
}

function escapeXml(text: string): string {
  return text.replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** worldMapSvg draws every country of a world-atlas topology as one path. */
export function worldMapSvg(topology: Topology): string {
  const countries = feature(topology, topology.objects['countries'] as GeometryCollection<{ name?: string }>);
  const projection = geoEquirectangular().scale(600 / Math.PI).translate([600, 300]);
  const path = geoPath(projection).digits(1);
  const rows = countries.features.map((f) => {
    // A few territories have no ISO code; they are named instead.
    const code = f.id !== undefined ? String(f.id) : slug(f.properties?.name ?? 'unknown');
    const highlighted = code === HIGHLIGHTED;
    const fill = highlighted ? 'fill="#2877EE" fill-opacity="0.72"' : 'fill="#7189A5" fill-opacity="0.32"';
    return `<path id="country-${escapeXml(code)}" class="country" data-country-id="${escapeXml(code)}" ${fill} d="${path(f) ?? ''}"/>`;
  });
  return [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1200 600" role="img" aria-labelledby="world-map-title world-map-desc">',
    '<title id="world-map-title">World map</title>',
    '<desc id="world-map-desc">A lightweight world map with individually addressable countries.</desc>',
    '<g stroke="#2877EE" stroke-opacity="0.58" stroke-width="0.75" stroke-linejoin="round">',
    ...rows,
    '</g>',
    '</svg>',
    '',
  ].join('\n');
}

export function readWorldAtlas(): Topology {
  const require = createRequire(import.meta.url);
  return JSON.parse(readFileSync(require.resolve('world-atlas/countries-110m.json'), 'utf8')) as Topology;
}

/** Emits /world-map.svg in a build and serves it in the development server. */
export function worldMap(): Plugin {
  let svg: string | null = null;
  const drawn = () => (svg ??= worldMapSvg(readWorldAtlas()));
  return {
    name: 'tesmora:world-map',
    configureServer(server) {
      server.middlewares.use('/world-map.svg', (_req, res) => {
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(drawn());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'world-map.svg', source: drawn() });
    },
  };
}

// Build-time acknowledgements: the components this client ships and builds
// on, each with its licence. The interface's own packages are read from
// their package data, so a version or licence change shows without an
// edit; the native libraries name the version pkg-config reports for the
// build.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

export interface Acknowledgement {
  name: string;
  version: string;
  license: string;
}

interface NativeEntry {
  name: string;
  /** pkg-config module that names the version, when there is one. */
  module?: string;
  license: string;
}

const NATIVE: NativeEntry[] = [
  { name: 'GTK', module: 'gtk+-3.0', license: 'GNU Lesser General Public License v2.1 or later' },
  { name: 'WebKitGTK', module: 'webkit2gtk-4.1', license: 'GNU Lesser General Public License v2.1 and BSD 2-Clause License' },
  { name: 'libsoup', module: 'libsoup-3.0', license: 'GNU Lesser General Public License v2.1 or later' },
  { name: 'libsecret', module: 'libsecret-1', license: 'GNU Lesser General Public License v2.1 or later' },
  { name: 'libsodium', module: 'libsodium', license: 'ISC License' },
  { name: 'nlohmann/json', module: 'nlohmann_json', license: 'MIT License' },
  { name: 'Brotli', module: 'libbrotlidec', license: 'MIT License' },
  { name: 'WireGuard', license: 'GNU General Public License v2' },
  { name: 'wireguard-go', license: 'MIT License' },
];

// The interface's packages and the data they carry.
const PACKAGES: { pkg: string; name: string; license?: string }[] = [
  { pkg: 'react', name: 'React' },
  { pkg: 'react-dom', name: 'React DOM' },
  { pkg: '@fontsource/inter', name: 'Inter (font)' },
  { pkg: '@fontsource/space-grotesk', name: 'Space Grotesk (font)' },
  { pkg: 'world-atlas', name: 'World map: Natural Earth data via world-atlas', license: 'Public domain (Natural Earth); ISC License (world-atlas)' },
];

const SPDX: Record<string, string> = {
  MIT: 'MIT License',
  ISC: 'ISC License',
  'OFL-1.1': 'SIL Open Font License 1.1',
};

function pkgConfigVersion(module: string): string {
  try {
    return execFileSync('pkg-config', ['--modversion', module], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

export function readAcknowledgements(): Acknowledgement[] {
  const require = createRequire(import.meta.url);
  const out: Acknowledgement[] = [];
  for (const p of PACKAGES) {
    const data = JSON.parse(readFileSync(require.resolve(`${p.pkg}/package.json`), 'utf8')) as { version?: string; license?: string };
    const license = p.license ?? SPDX[data.license ?? ''] ?? data.license;
    if (!license) throw new Error(`${p.pkg}: no licence in its package data`);
    out.push({ name: p.name, version: data.version ?? '', license });
  }
  for (const n of NATIVE) out.push({ name: n.name, version: n.module ? pkgConfigVersion(n.module) : '', license: n.license });
  return out;
}

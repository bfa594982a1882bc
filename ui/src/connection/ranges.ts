// What the tunnel carries: the client's own address with its host prefix
// and the allowed ranges, with the local networks left outside on request.

import { isIpv4, isIpv6 } from '../api/offer';

/** Networks that stay on the local link when the user keeps the LAN out of the tunnel. */
const LOCAL_NETWORKS: ReadonlyArray<readonly [string, number]> = [
  ['10.0.0.0', 8],
  ['172.16.0.0', 12],
  ['192.168.0.0', 16],
  ['224.0.0.0', 3],
];

function ipv4Number(text: string): number {
  return text.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

function ipv4Text(n: number): string {
  return [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');
}

/**
 * The fewest IPv4 prefixes that cover everything except the local networks,
 * in ascending order: halve each block until it misses every local network
 * or lies inside one.
 */
function complementOf(excluded: ReadonlyArray<readonly [string, number]>): string[] {
  const blocks = excluded.map(([base, len]) => ({ start: ipv4Number(base), end: ipv4Number(base) + 2 ** (32 - len) }));
  const out: string[] = [];
  const visit = (start: number, len: number) => {
    const end = start + 2 ** (32 - len);
    if (blocks.some((b) => b.start <= start && end <= b.end)) return;
    if (!blocks.some((b) => b.start < end && start < b.end)) {
      out.push(`${ipv4Text(start)}/${len}`);
      return;
    }
    visit(start, len + 1);
    visit(start + 2 ** (32 - len - 1), len + 1);
  };
  visit(0, 0);
  return out;
}

export const LAN_EXCLUDED_RANGES: readonly string[] = Object.freeze(complementOf(LOCAL_NETWORKS));

export const FULL_TUNNEL: readonly string[] = ['0.0.0.0/0', '::/0'];

/** hostPrefix completes a bare interface address with its host prefix. */
export function hostPrefix(address: string): string {
  const a = address.trim();
  if (a === '' || a.includes('/')) return a;
  if (isIpv4(a)) return `${a}/32`;
  return isIpv6(a) ? `${a}/128` : a;
}

/** tunnelRanges applies the local-network exclusion to the service's allowed ranges. */
export function tunnelRanges(ranges: readonly string[], excludeLan: boolean): string[] {
  if (!excludeLan || !ranges.includes('0.0.0.0/0')) return [...ranges];
  return [...ranges.filter((r) => r !== '0.0.0.0/0'), ...LAN_EXCLUDED_RANGES];
}

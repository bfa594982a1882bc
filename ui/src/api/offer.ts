// The form of what a registration reply gives the tunnel. A reply is used
// only when every field the connect takes from it has the type and form it
// must have: one field of the wrong shape refuses the whole reply before
// anything is brought up, rather than handing the native side characters
// of a string or a number where a range belongs. The rules are the ones
// the native side checks a tunnel configuration by.

import { validPeerId } from './peers';

const DOTTED_IPV4 = /^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$/;

/** isIpv4 reports whether a text is a dotted IPv4 address. */
export function isIpv4(text: string): boolean {
  const m = DOTTED_IPV4.exec(text);
  return m !== null && m.slice(1).every((p) => Number(p) <= 255);
}

/** isIpv6 reports whether a text is an IPv6 address, a dotted IPv4 tail and "::" included. */
export function isIpv6(text: string): boolean {
  if (!text.includes(':')) return false;
  let body = text;
  let tailGroups = 0;
  const lastColon = text.lastIndexOf(':');
  if (text.slice(lastColon + 1).includes('.')) {
    if (!isIpv4(text.slice(lastColon + 1))) return false;
    body = text.slice(0, lastColon + 1) + '0';
    tailGroups = 1;
  }
  if (!/^[0-9A-Fa-f:]+$/.test(body)) return false;
  const halves = body.split('::');
  if (halves.length > 2) return false;
  const groups = halves.flatMap((h) => (h === '' ? [] : h.split(':')));
  if (!groups.every((g) => g.length >= 1 && g.length <= 4)) return false;
  const count = groups.length + tailGroups;
  return halves.length === 2 ? count <= 7 : count === 8;
}

const isAddress = (t: string): boolean => isIpv4(t) || isIpv6(t);

/** isCidr reports whether a text is an address with its prefix length. */
export function isCidr(text: string): boolean {
  const t = text.trim();
  const slash = t.indexOf('/');
  if (slash < 0) return false;
  const address = t.slice(0, slash);
  const length = t.slice(slash + 1);
  if (!/^\d{1,3}$/.test(length)) return false;
  if (isIpv4(address)) return Number(length) <= 32;
  return isIpv6(address) && Number(length) <= 128;
}

const PORT = /^\d{1,5}$/;
const portOk = (p: string): boolean => PORT.test(p) && Number(p) >= 1 && Number(p) <= 65535;
const HOST_NAME = /^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$/;

/** isEndpoint reports whether a text is host:port, IPv4:port or [IPv6]:port. */
export function isEndpoint(text: string): boolean {
  const t = text.trim();
  if (t.length >= 256 || /\s/.test(t)) return false;
  if (t.startsWith('[')) {
    const close = t.indexOf(']');
    return close > 0 && t[close + 1] === ':' && isIpv6(t.slice(1, close)) && portOk(t.slice(close + 2));
  }
  const colon = t.lastIndexOf(':');
  if (colon <= 0) return false;
  return portOk(t.slice(colon + 1)) && HOST_NAME.test(t.slice(0, colon));
}

/** isWireGuardKey reports whether a text is a base64 WireGuard key (32 bytes). */
export function isWireGuardKey(text: string): boolean {
  return /^[A-Za-z0-9+/]{43}=$/.test(text.trim());
}

/** isPathPrefix reports whether a text is a Stealth path prefix: an absolute path without "..". */
export function isPathPrefix(text: string): boolean {
  const t = text.trim();
  return t.length <= 128 && /^\/[A-Za-z0-9._~/-]*$/.test(t) && !t.split('/').includes('..');
}

export const MAX_RANGES = 64;

const absent = (v: unknown): boolean => v === undefined || v === null;

/** A required text in the given form. */
const required = (v: unknown, ok: (t: string) => boolean): boolean => typeof v === 'string' && ok(v);
/** An optional text: none, empty, or in the given form. */
const optional = (v: unknown, ok: (t: string) => boolean): boolean =>
  absent(v) || (typeof v === 'string' && (v.trim() === '' || ok(v)));

/** rangesOk reports whether the routes a reply offers are a list of 1 to 64 prefixes (none: the full-tunnel default). */
function rangesOk(reply: Record<string, unknown>): boolean {
  const ranges = absent(reply['client_allowed_ips']) ? reply['allowed_ips'] : reply['client_allowed_ips'];
  if (absent(ranges)) return true;
  return (
    Array.isArray(ranges) &&
    ranges.length >= 1 &&
    ranges.length <= MAX_RANGES &&
    ranges.every((r) => typeof r === 'string' && isCidr(r))
  );
}

/**
 * registrationUsable reports whether every field of a registration reply
 * that the connect uses has a form it can use. A DNS gateway or a Stealth
 * offer that is simply not there is left to the texts that say so.
 */
export function registrationUsable(reply: unknown): boolean {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return false;
  const r = reply as Record<string, unknown>;
  const address = (t: string) => isAddress(t.trim()) || isCidr(t);
  return (
    validPeerId(r['peer_id']) &&
    required(r['assigned_ip'], address) &&
    required(r['server_public_key'], isWireGuardKey) &&
    optional(r['preshared_key'], isWireGuardKey) &&
    required(r['server_endpoint'], isEndpoint) &&
    optional(r['server_endpoint_lan'], isEndpoint) &&
    optional(r['server_endpoint_wan'], isEndpoint) &&
    optional(r['dns_server'], (t) => isAddress(t.trim())) &&
    rangesOk(r) &&
    (absent(r['stealth_available']) || typeof r['stealth_available'] === 'boolean') &&
    optional(r['stealth_endpoint'], isEndpoint) &&
    optional(r['stealth_path_prefix'], isPathPrefix)
  );
}

import { describe, expect, test } from 'vitest';
import { MAX_RANGES, isEndpoint, isIpv6, registrationUsable } from './offer';

// The stand-in service's reply, as the connect receives it.
const REPLY = {
  peer_id: '0f3c2a',
  assigned_ip: '10.0.0.2/32',
  dns_server: '10.0.0.1',
  server_public_key: 'hV2cWn7Gq0x1bT6eF9yJz3kLmNpQrStUvWxYz0123AE=',
  server_endpoint: '192.0.2.10:51820',
  client_allowed_ips: ['0.0.0.0/0', '::/0'],
  stealth_available: false,
};

describe('registrationUsable', () => {
  test.each<[string, Record<string, unknown>, boolean]>([
    ['the stand-in\'s reply', {}, true],
    ['no ranges: the full-tunnel default', { client_allowed_ips: undefined }, true],
    ['null ranges fall back to the older field', { client_allowed_ips: null, allowed_ips: ['10.0.0.0/8'] }, true],
    ['ranges as a string', { client_allowed_ips: '0.0.0.0/0' }, false],
    ['an empty list of ranges', { client_allowed_ips: [] }, false],
    ['a range without its prefix', { client_allowed_ips: ['10.0.0.0'] }, false],
    ['a prefix too long', { client_allowed_ips: ['10.0.0.0/33'] }, false],
    ['more ranges than a tunnel takes', { client_allowed_ips: Array.from({ length: MAX_RANGES + 1 }, (_, i) => `10.${i}.0.0/16`) }, false],
    ['a bare IPv6 address', { assigned_ip: 'fd00::2' }, true],
    ['no address', { assigned_ip: undefined }, false],
    ['no peer id', { peer_id: undefined }, false],
    ['a key of the wrong length', { server_public_key: 'AAAA=' }, false],
    ['an empty preshared key', { preshared_key: '' }, true],
    ['a preshared key that is not one', { preshared_key: 'secret' }, false],
    ['an endpoint without a port', { server_endpoint: 'vpn.example.net' }, false],
    ['a LAN endpoint as a number', { server_endpoint_lan: 51820 }, false],
    ['a blank DNS gateway (its own text)', { dns_server: ' ' }, true],
    ['a DNS gateway by name', { dns_server: 'dns.example.net' }, false],
    ['Stealth offered as a text', { stealth_available: 'yes' }, false],
    ['a Stealth prefix that climbs', { stealth_endpoint: 'edge.example.net:443', stealth_path_prefix: '/a/../b' }, false],
    ['a whole Stealth offer', { stealth_available: true, stealth_endpoint: 'edge.example.net:443', stealth_path_prefix: '/ws' }, true],
  ])('%s', (_n, change, want) => {
    expect(registrationUsable({ ...REPLY, ...change })).toBe(want);
  });

  test.each([null, 'text', [REPLY], 7])('a reply of %j', (reply) => {
    expect(registrationUsable(reply)).toBe(false);
  });
});

test.each<[string, boolean]>([
  ['fd00::2', true],
  ['::', true],
  ['::ffff:192.0.2.1', true],
  ['1:2:3:4:5:6:7:8', true],
  ['1:2', false],
  ['1::2::3', false],
  ['1:2:3:4:5:6:7:8:9', false],
  ['fd00::12345', false],
])('isIpv6(%j) = %s', (text, want) => {
  expect(isIpv6(text)).toBe(want);
});

test.each<[string, boolean]>([
  ['vpn.example.net:51820', true],
  ['[fd00::1]:51820', true],
  ['192.0.2.1:0', false],
  ['host:65536', false],
  ['-host:1', false],
  ['a b:1', false],
])('isEndpoint(%j) = %s', (text, want) => {
  expect(isEndpoint(text)).toBe(want);
});

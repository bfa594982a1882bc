import { describe, expect, test } from 'vitest';
import { breathingWave, easing, motionFrame, newMotionMemory } from './heroMotion';
import { actionLabel, formatBytes, handshakeAge, heroAction, heroPhase, mapPoint, statusBlock, statusLine, type HomeFlags } from './homeView';
import { LAN_EXCLUDED_RANGES, hostPrefix, tunnelRanges } from './ranges';
import { pickReportEndpoint } from './reportEndpoint';
import { TEXT_FOLLOW_FAILED, TEXT_SERVER_SILENT, connectFailureText, mapStatusText, shownStatusText, stickyText } from './statusText';
import { TEXT_BAD_CONFIG } from '../api/peers';

function ipv4(n: string): number {
  return n.split('.').reduce((a, p) => a * 256 + Number(p), 0);
}

describe('LAN_EXCLUDED_RANGES', () => {
  test('the thirty prefixes, ascending, covering every IPv4 address outside the local networks exactly once', () => {
    expect(LAN_EXCLUDED_RANGES).toHaveLength(30);
    expect(LAN_EXCLUDED_RANGES.slice(0, 3)).toEqual(['0.0.0.0/5', '8.0.0.0/7', '11.0.0.0/8']);
    expect(LAN_EXCLUDED_RANGES.at(-1)).toBe('208.0.0.0/4');
    const blocks = LAN_EXCLUDED_RANGES.map((r) => {
      const [base, len] = r.split('/');
      const start = ipv4(base!);
      expect(start % 2 ** (32 - Number(len))).toBe(0);
      return [start, start + 2 ** (32 - Number(len))] as const;
    });
    const local = [['10.0.0.0', 8], ['172.16.0.0', 12], ['192.168.0.0', 16], ['224.0.0.0', 3]].map(
      ([b, l]) => [ipv4(b as string), ipv4(b as string) + 2 ** (32 - (l as number))] as const,
    );
    // Walk the whole space: the tunnel blocks and the local networks tile it without gap or overlap.
    const all = [...blocks, ...local].sort((a, b) => a[0] - b[0]);
    let at = 0;
    for (const [s, e] of all) {
      expect(s).toBe(at);
      at = e;
    }
    expect(at).toBe(2 ** 32);
    // Fewest prefixes: no two neighbours could be merged into one.
    for (let i = 1; i < blocks.length; i++) {
      const [s0, e0] = blocks[i - 1]!;
      const [, e1] = blocks[i]!;
      const size = e0 - s0;
      expect(e0 === blocks[i]![0] && e1 - e0 === size && s0 % (2 * size) === 0).toBe(false);
    }
    // Loopback and link-local stay inside the tunnel's ranges.
    for (const addr of ['127.0.0.1', '169.254.1.1']) expect(blocks.some(([s, e]) => ipv4(addr) >= s && ipv4(addr) < e)).toBe(true);
  });

  test.each([
    [['0.0.0.0/0', '::/0'], true, ['::/0', ...LAN_EXCLUDED_RANGES]],
    [['0.0.0.0/0', '::/0'], false, ['0.0.0.0/0', '::/0']],
    [['10.8.0.0/24', '::/0'], true, ['10.8.0.0/24', '::/0']],
  ])('tunnelRanges(%j, %s)', (given, excludeLan, want) => {
    expect(tunnelRanges(given, excludeLan)).toEqual(want);
  });
});

test.each([
  ['10.8.0.2', '10.8.0.2/32'],
  [' 10.8.0.2 ', '10.8.0.2/32'],
  ['10.8.0.2/24', '10.8.0.2/24'],
  ['fd00::2', 'fd00::2/128'],
  ['::1', '::1/128'],
  ['256.1.1.1', '256.1.1.1'],
  ['1.2.3', '1.2.3'],
  ['fd00::1::2', 'fd00::1::2'],
  ['1:2:3:4:5:6:7:8:9', '1:2:3:4:5:6:7:8:9'],
  ['fd00:12345::1', 'fd00:12345::1'],
  ['vpn.example', 'vpn.example'],
  ['', ''],
])('hostPrefix(%j) = %j', (given, want) => {
  expect(hostPrefix(given)).toBe(want);
});

describe('status texts', () => {
  test.each([
    [null, ''],
    ['  ', ''],
    ['Request timed out', "Couldn't reconnect on this network. Check your connection and try again."],
    ['AbortError: aborted', "Couldn't reconnect on this network. Check your connection and try again."],
    ['Connection timed out. Check your network and try again.', 'Connection timed out. Check your network and try again.'],
    ['Invalid address', "Couldn't start the tunnel. Try connecting again."],
    ['invalid allowed ip: x', "Couldn't start the tunnel. Try connecting again."],
    ['invalid key: Invalid last symbol 83, offset 42.', TEXT_BAD_CONFIG],
    ['endpoint must include a port', TEXT_BAD_CONFIG],
    ['invalid DNS address', TEXT_BAD_CONFIG],
    ['stealth endpoint contains a control character', TEXT_BAD_CONFIG],
    ['  Reconnecting…  ', 'Reconnecting…'],
  ])('mapStatusText(%j)', (given, want) => {
    expect(mapStatusText(given)).toBe(want);
  });

  test.each<[unknown, boolean, string]>([
    [new Error('wstunnel not found'), false, 'Stealth failed: wstunnel is not bundled in this build. Reinstall TesmoraVPN, or choose UDP only on the Stealth screen in Settings.'],
    ['Stealth is only available on Linux desktop', false, 'Stealth mode is Linux-only in this build. Choose UDP only to connect with Direct UDP.'],
    [{ message: 'failed to start stealth relay' }, true, 'Stealth transport failed to start. Try again, or choose UDP only on the Stealth screen in Settings.'],
    ['stealth path prefix empty', false, 'Stealth failed: server path prefix missing. Try again later or choose UDP only.'],
    ['kill switch: nftables missing', true, 'Kill switch required: install nftables or iptables, then connect again. There is no off option.'],
    ['could not enable kill switch', false, 'Kill switch could not be enabled. Connect was cancelled so traffic stays unprotected only while you fix it.'],
    ['timed out', false, "Couldn't reconnect on this network. Check your connection and try again."],
    [42, false, 'Connection failed'],
    ['   ', false, 'Connection failed'],
    // A failed replacement keeps the machine blocked: no row may say
    // otherwise; what failed is said in words before it.
    ...[
      ['Could not replace the firewall kill switch', 'Could not replace the firewall kill switch'],
      ['failed to start stealth transport', 'Stealth transport failed to start'],
      ['WireGuard handshake with the VPN server failed', "Couldn't connect: the VPN server did not answer"],
      ['underlay not ready', 'No network connection was found'],
      ['stealth engine missing: /var/lib/tesmoravpn/bin/wstunnel', 'Stealth failed: wstunnel is not bundled in this build'],
    ].map(([m, head]): [unknown, boolean, string] => {
      const tail = '; the internet stays blocked until you connect again or restore it';
      return [`privilege operation failed: ${m}${tail}`, true, `${head}${tail}`];
    }),
  ])('connectFailureText(%j, stealth %s)', (failure, stealth, want) => {
    expect(connectFailureText(failure, stealth)).toBe(want);
  });

  // What the runners of root work and the bring-up say reaches the person
  // in words: no runner prefix, no log lines, no internal terms; the
  // scripts' own messages for the person and the fixed texts stay.
  test.each<[string, boolean, string]>([
    [
      'privilege operation failed: WireGuard handshake with the VPN server failed; normal internet was left unchanged',
      false,
      "Couldn't connect: the VPN server did not answer. Your internet was left as it was.",
    ],
    ['privilege operation failed: Error executing command as another user: Request dismissed\n', false, 'Connect was cancelled at the password prompt. Nothing was changed.'],
    [
      'privilege operation failed: Error executing command as another user: Not authorized\n\nThis incident has been reported.\n',
      false,
      'Connect was cancelled: the system did not allow the change of network settings.',
    ],
    ['pkexec: spawn privileged command: No such file or directory', false, 'The password prompt could not be opened. Check that polkit is installed, then try again.'],
    ['privilege operation failed: ', false, "Couldn't start the tunnel. Try connecting again."],
    ['privilege operation failed: underlay not ready\n', false, 'No network connection was found. Check your connection and try again.'],
    ['privilege operation failed: endpoint route missing', false, "Couldn't set up the route to the VPN server. Try connecting again."],
    ['privilege operation failed: failed to start WireGuard engine\nwireguard-go: bind: address in use\n', false, "Couldn't start the tunnel. Try connecting again."],
    ['connect task failed: queue closed', false, "Couldn't start the tunnel. Try connecting again."],
    ['write uapi: Permission denied', false, "Couldn't start the tunnel. Try connecting again."],
    ['noninteractive sudo failed (status=1): endpoint route missing', false, "Couldn't set up the route to the VPN server. Try connecting again."],
    [
      'privilege operation failed: VPN DNS validation failed; normal internet was restored\n;; connection timed out',
      false,
      'VPN DNS validation failed; normal internet was restored',
    ],
    [
      'privilege operation failed: Could not install the firewall kill switch; install nftables or iptables and try again. Normal internet was left unchanged',
      false,
      'Kill switch required: install nftables or iptables, then connect again. There is no off option.',
    ],
    ['privilege operation failed: failed to start stealth transport', true, 'Stealth transport failed to start. Try again, or choose UDP only on the Stealth screen in Settings.'],
    ['WireGuard connection failed', false, 'WireGuard connection failed'],
    // A refusal from the service is its own, not the password prompt's.
    ['Not authorized to add a peer', false, 'Not authorized to add a peer'],
    ['Peer limit reached', false, 'Peer limit reached'],
  ])('in words: %j (stealth %s)', (said, stealth, want) => {
    expect(connectFailureText(said, stealth)).toBe(want);
    expect(connectFailureText(said, stealth)).not.toMatch(/privilege operation|pkexec|sudo|underlay|uapi|task failed/i);
  });
});

test.each([
  [-1, '0 B'],
  [Number.NaN, '0 B'],
  [1023, '1023 B'],
  [1536, '1.5 KB'],
  [5 * 1024 * 1024, '5.0 MB'],
  [3 * 1024 ** 3, '3.00 GB'],
])('formatBytes(%s) = %s', (n, want) => {
  expect(formatBytes(n)).toBe(want);
});

test.each([
  [0, 1000, '—'],
  [1000, 1075, '1m ago'],
  [1000, 1059, '59s ago'],
  [1000, 4599, '59m ago'],
  [1000, 4600, '1h ago'],
  [2000, 1000, '0s ago'],
])('handshakeAge(%s, now %s) = %s', (at, now, want) => {
  expect(handshakeAge(at, now)).toBe(want);
});

describe('hero', () => {
  const f = (p: Partial<HomeFlags>): HomeFlags => ({ connected: false, connecting: false, statusMsg: '', restorePending: false, ...p });
  test.each([
    ['ready', f({}), 'ready', 'connect', 'Connect'],
    ['restore check running', f({ restorePending: true }), 'ready', null, 'Connect'],
    ['attempt running', f({ connecting: true }), 'connecting', null, null],
    ['connected', f({ connected: true }), 'protected', 'disconnect', 'Disconnect'],
    ['native repair while connected', f({ connected: true, connecting: true, statusMsg: 'Reconnecting…' }), 'reconnecting', 'disconnect', 'Disconnect'],
    ['reconnect series after a session ended', f({ connecting: true, statusMsg: 'reconnecting…' }), 'reconnecting', 'disconnect', 'Disconnect'],
    ['Disconnect under way', f({ connected: true, statusMsg: 'Disconnecting…' }), 'disconnecting', null, null],
    ['Disconnect of an attempt under way', f({ connecting: true, statusMsg: 'Disconnecting…' }), 'disconnecting', null, null],
  ])('%s', (_n, flags, phase, action, label) => {
    expect(heroPhase(flags)).toBe(phase);
    expect(heroAction(flags)).toBe(action);
    expect(actionLabel(heroPhase(flags))).toBe(label);
  });

  test('status block and status line', () => {
    expect(statusBlock(f({}), '')).toBeNull();
    expect(statusBlock(f({ connecting: true }), 'stealth')?.kicker).toBe('CONNECTING OVER STEALTH');
    expect(statusBlock(f({ connected: true }), 'stealth')).toMatchObject({ kicker: 'CONNECTION SECURED', chip: 'Stealth' });
    expect(statusBlock(f({ connected: true, statusMsg: 'Reconnecting…' }), 'udp')?.kicker).toBe('Reconnecting…');
    expect(statusLine(f({ connecting: true, statusMsg: 'Connecting to the node' }), false)).toBeNull();
    expect(statusLine(f({ statusMsg: 'Connecting to the node' }), false)).toEqual({ tone: 'warn', sticky: false });
    expect(statusLine(f({ connected: true, statusMsg: 'Reconnecting…' }), false)).toBeNull();
    expect(statusBlock(f({ connected: true, statusMsg: 'Disconnecting…' }), 'udp')).toMatchObject({ kicker: 'DISCONNECTING', secured: false, chip: '' });
    expect(statusLine(f({ connected: true, statusMsg: 'Disconnecting…' }), false)).toBeNull();
  });
});

test('the server point on the map plane', () => {
  const { x, y } = mapPoint(-25.2867, -57.3333);
  expect([x.toFixed(1), y.toFixed(1)]).toEqual(['408.9', '384.3']);
});

test.each([
  ['vpn.example.net:51820', '', '', 'udp', 'vpn.example.net:51820'],
  ['127.0.0.1:41820', '203.0.113.5:51820', '', 'udp', '203.0.113.5:51820'],
  ['vpn.example.net:51820', '', 'edge.example.net:443', 'stealth', 'edge.example.net:443'],
  ['[::1]:51820', '', '', 'udp', '—'],
  ['[2001:db8::1]:51820', '', '', 'udp', '[2001:db8::1]:51820'],
  ['token=abc:1', '', '', 'udp', '—'],
])('pickReportEndpoint(%s, %s, %s, %s)', (a, w, s, t, want) => {
  expect(pickReportEndpoint(a, w, s, t)).toBe(want);
});

describe('hero motion', () => {
  test('easing ends and middle; the wave rises and falls over 2.56 s', () => {
    expect([easing(-1), easing(0), easing(1), easing(2)]).toEqual([0, 0, 1, 1]);
    expect(easing(0.5)).toBeCloseTo(0.8, 1);
    expect(breathingWave(0)).toBe(0);
    expect(breathingWave(1280)).toBe(1);
    expect(breathingWave(2560)).toBe(0);
    expect(breathingWave(-1280)).toBe(1);
  });

  test('amplitude tweens to its new aim in 280 ms; the mark lights over 1.4 s from the attempt start', () => {
    const m = newMotionMemory();
    expect(motionFrame(m, 1280, 'ready', false, false)).toEqual({ scale: 1.16, light: 0 });
    motionFrame(m, 2000, 'connecting', false, false);
    expect(motionFrame(m, 2700, 'connecting', false, false).light).toBeCloseTo(easing(0.5));
    motionFrame(m, 3400, 'protected', false, false);
    expect(m.amplitude).toBe(0.16);
    motionFrame(m, 3400 + 280, 'protected', false, false);
    expect(m.amplitude).toBeCloseTo(0.06);
    expect(motionFrame(m, 5000, 'ready', false, true).light).toBe(0);
    expect(m.lightingStart).toBeNull();
  });

  test('reduced motion: no breathing, bright as soon as an attempt starts; protected without a start is bright', () => {
    const m = newMotionMemory();
    expect(motionFrame(m, 1280, 'connecting', true, false)).toEqual({ scale: 1, light: 1 });
    expect(motionFrame(newMotionMemory(), 0, 'protected', false, false).light).toBe(1);
    expect(motionFrame(newMotionMemory(), 1280, 'ready', true, true).scale).toBe(0.94);
  });
});

describe('status texts as this desktop shows them', () => {
  test('both give-ups stay until dismissed; a failed reconnect on this network does not', () => {
    expect([TEXT_FOLLOW_FAILED, TEXT_SERVER_SILENT].map(stickyText)).toEqual([true, true]);
    expect(stickyText("Couldn't reconnect on this network. Check your connection and try again.")).toBe(false);
  });

  test.each<[string, string, boolean, string]>([
    ['the give-up with its button there', TEXT_FOLLOW_FAILED, true, "The network changed and the VPN couldn't follow it. Click Restore internet, then connect again."],
    [
      'the give-up after Restore internet',
      TEXT_FOLLOW_FAILED,
      false,
      "The network changed and the VPN couldn't follow it. Your internet is no longer blocked: connect again when you are ready.",
    ],
    [
      'the give-up after the server stopped answering on the same network',
      TEXT_SERVER_SILENT,
      true,
      "The VPN server stopped answering and the VPN couldn't reconnect. Click Restore internet, then connect again.",
    ],
    [
      'the kill switch removed from outside and not put back',
      "The kill switch was removed from outside and couldn't be put back. Tap Restore internet, then connect again.",
      true,
      "The kill switch was removed from outside and couldn't be put back. Click Restore internet, then connect again.",
    ],
    ['the clean give-up', 'Tap to reconnect', false, 'The VPN is off. Click the round button above to connect again.'],
    ['any other text, as it is', 'Connection timed out. Check your network and try again.', true, 'Connection timed out. Check your network and try again.'],
  ])('%s', (_name, text, restoreOffered, shown) => {
    expect(shownStatusText(text, restoreOffered)).toBe(shown);
    expect(shown).not.toMatch(/\btap\b/i);
  });
});

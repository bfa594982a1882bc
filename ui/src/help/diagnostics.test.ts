import { beforeEach, describe, expect, test, vi } from 'vitest';
import { keepLastError } from '../connection/lastError';
import { redactError } from '../redact';
import { pickReportEndpoint } from '../connection/reportEndpoint';
import { fakeStore } from '../testing/fakeRoot';
import {
  PRIVACY_PAGE,
  STEALTH_HELP_PAGE,
  SUPPORT_EMAIL,
  SUPPORT_PAGE,
  buildDiagnosticReport,
  copyText,
  handshakeAgeText,
  linkAllowed,
  openExternalLink,
  openFailureText,
  supportMailLink,
  type ReportInput,
} from './diagnostics';

const KEY = 'yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=';
const HEX = 'a'.repeat(8) + '0123456789abcdef'.repeat(3) + 'b'.repeat(8);
const JWT = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.S1gN4tUr3-v4lue_x';

// Each secret as it could reach the report, and the part of it that must
// never show.
const PLANTED: [string, string, string][] = [
  ['a bare JWT', `request failed for ${JWT}`, 'eyJzdWIiOiJ1c2VyLTQyIn0'],
  ['a bearer token', 'header Bearer opaque-AccessToken-77', 'opaque-AccessToken-77'],
  ['a refresh token', 'refresh_token=rt_9f8e7d6c5b4a', 'rt_9f8e7d6c5b4a'],
  ['a token in JSON', '{"access_token":"at_1234567890abcdef"}', 'at_1234567890abcdef'],
  ['a private key', `PrivateKey = ${KEY}`, KEY.slice(0, 16)],
  ['a bare key', `key ${KEY} refused`, KEY.slice(0, 16)],
  ['a preshared key in the engine form', `preshared_key=${HEX}`, HEX.slice(8, 24)],
  ['a bare hex key', `set ${HEX} failed`, HEX.slice(8, 24)],
  ['a password', 'password: hunter2-Secret!', 'hunter2-Secret!'],
  ['a password in JSON', '{"password":"hunter2-Secret!"}', 'hunter2-Secret!'],
  ['an e-mail address', 'no account for user.name+vpn@mail.example.org', 'user.name+vpn@mail.example.org'],
  ['a tunnel configuration', `[Interface]\nPrivateKey = ${KEY}\n[Peer]\nPresharedKey = ${KEY}`, KEY.slice(0, 16)],
];

const INPUT: ReportInput = {
  versionName: '1.4.0',
  osVersion: 'Debian GNU/Linux 13',
  connected: true,
  connecting: false,
  handshakeEpochMs: 1_000_000,
  nowMs: 1_030_000,
  transport: 'udp',
  lastError: '',
  activeEndpoint: 'vpn.example.net:51820',
};

beforeEach(() => localStorage.clear());

describe('the diagnostic report carries no secret', () => {
  test('a clean session reads as it is', () => {
    expect(buildDiagnosticReport(INPUT)).toBe(
      [
        'TesmoraVPN diagnostic report',
        'App: 1.4.0',
        'OS: Debian GNU/Linux 13',
        'Connection: Connected',
        'Transport: UDP',
        'Handshake: 30s ago',
        'Endpoint: vpn.example.net:51820',
        'Last error: none',
      ].join('\n'),
    );
  });

  test.each(PLANTED)('%s, planted in every place that feeds it', (_name, text, secret) => {
    // The status line becomes the last error through the same keeper the root runs.
    const store = fakeStore();
    const stop = keepLastError(store);
    store.set({ statusMsg: `Could not connect: ${text}` });
    stop();
    const fed = [
      { lastError: store.get().lastError },
      { lastError: localStorage.getItem('tesmora_last_error') ?? '' },
      { activeEndpoint: text },
      { osVersion: text },
      { transport: text },
    ];
    for (const f of fed) {
      const report = buildDiagnosticReport({ ...INPUT, ...f });
      expect(report, JSON.stringify(f)).not.toContain(secret);
      expect(supportMailLink(true, report)).not.toContain(encodeURIComponent(secret).replace(/%20/g, ' '));
    }
    expect(store.get().lastError).not.toContain(secret);
  });

  test('redaction runs before the cut: a key across the cut leaves no readable half', () => {
    for (const secret of [KEY, JWT, HEX]) {
      for (let pad = 470; pad <= 500; pad += 3) {
        const r = redactError(`${'x'.repeat(pad)} ${secret}`);
        expect(r.length).toBeLessThanOrEqual(500);
        expect(r).not.toContain(secret.slice(0, 12));
      }
    }
  });

  test('bearer before authorization; a configuration hides the whole error; the report falls back to two lines', () => {
    expect(redactError('Authorization: Bearer abc.def')).toBe('Authorization: [redacted] [redacted]');
    expect(redactError('bad [Peer] section')).toBe('An error occurred (details redacted).');
    expect(buildDiagnosticReport({ ...INPUT, lastError: 'Authorization: Bearer abc' })).toBe(
      'TesmoraVPN diagnostic report\nLast error: details redacted',
    );
  });

  test('a 1,000-character status: the last error keeps 500 characters, storage 300', () => {
    const store = fakeStore();
    const stop = keepLastError(store);
    store.set({ statusMsg: 'e'.repeat(1000) });
    stop();
    expect(store.get().lastError).toHaveLength(500);
    expect(localStorage.getItem('tesmora_last_error')).toHaveLength(300);
  });

  test.each([
    ['Connecting…', ''],
    ['Reconnecting…', ''],
    ['Tap to reconnect', 'Tap to reconnect'],
  ])('status %s becomes the last error: %j', (msg, kept) => {
    const store = fakeStore();
    const stop = keepLastError(store);
    store.set({ statusMsg: msg });
    stop();
    expect(store.get().lastError).toBe(kept);
  });
});

describe('report lines', () => {
  test.each([
    [0, '—'],
    [59, '59s ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
  ])('handshake %i s old', (age, text) => {
    const now = 10_000_000;
    expect(handshakeAgeText(age === 0 ? 0 : now - age * 1000, now)).toBe(text);
  });

  test.each([
    ['127.0.0.1:41820', '—'],
    ['[::1]:51820', '—'],
    ['[2001:db8::1]:51820', '[2001:db8::1]:51820'],
    ['vpn.example.net:0', '—'],
    ['vpn.example.net/path:443', '—'],
    ['eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl:443', '—'],
  ])('endpoint %s', (endpoint, shown) => {
    expect(pickReportEndpoint(endpoint, '', '', 'udp')).toBe(shown);
  });
});

describe('the mail link and the opener', () => {
  test('sharing off: only the greeting; Email to support: the report; spaces as %20', () => {
    const report = buildDiagnosticReport(INPUT);
    const off = supportMailLink(false, report);
    expect(off.startsWith(`mailto:${SUPPORT_EMAIL}?subject=TesmoraVPN%20support&body=`)).toBe(true);
    expect(decodeURIComponent(off.split('body=')[1]!)).toBe('Hello TesmoraVPN Support,\n\n');
    const on = supportMailLink(true, report);
    expect(on).not.toContain('+');
    expect(decodeURIComponent(on.split('body=')[1]!)).toBe(`Hello TesmoraVPN Support,\n\n---\n${report}\n`);
  });

  test.each([
    [SUPPORT_PAGE, true],
    [STEALTH_HELP_PAGE, true],
    [`${PRIVACY_PAGE}?lang=en`, true],
    [`mailto:${SUPPORT_EMAIL}?subject=x`, true],
    [`${SUPPORT_PAGE}-evil`, false],
    [`${SUPPORT_PAGE}/../admin`, false],
    [`mailto:${SUPPORT_EMAIL}.evil.example`, false],
    ['https://elsewhere.example/support', false],
    ['file:///etc/passwd', false],
  ])('%s allowed: %s', async (url, allowed) => {
    expect(linkAllowed(url)).toBe(allowed);
    const open = vi.fn(async () => undefined);
    const result = openExternalLink(url, open);
    if (allowed) await expect(result).resolves.toBeUndefined();
    else await expect(result).rejects.toThrow('That link is not available.');
    expect(open).toHaveBeenCalledTimes(allowed ? 1 : 0);
  });

  test.each([
    [new Error('failed to open mailto:help@x.example?subject=TesmoraVPN%20support: Operation not supported'), 'fallback'],
    [new Error('That link is not available.'), 'That link is not available.'],
    ['no handler', 'fallback'],
    [undefined, 'fallback'],
  ])('a link that did not open (%s) reads as %s', (err, text) => {
    expect(openFailureText(err, 'fallback')).toBe(text);
  });

  test('copy without the clipboard API: the document copy command, its failure named', async () => {
    const clip = Object.getOwnPropertyDescriptor(navigator, 'clipboard');
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    const exec = vi.fn(() => false);
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
    try {
      await expect(copyText('report')).rejects.toThrow('Could not copy the report.');
      exec.mockReturnValue(true);
      await expect(copyText('report')).resolves.toBeUndefined();
      expect(exec).toHaveBeenCalledWith('copy');
      expect(document.querySelector('textarea')).toBeNull();
    } finally {
      if (clip) Object.defineProperty(navigator, 'clipboard', clip);
    }
  });
});

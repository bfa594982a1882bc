import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { redactError } from '../redact';
import { LAST_ERROR_KEY, readLastError } from '../state/storedSettings';
import { fakeStore } from '../testing/fakeRoot';
import { keepLastError } from './lastError';
import { STATUS_LIFE_MS, dismissStatus, keepStatusLife, setStatus, setStatusText } from './status';

function harness() {
  const store = fakeStore();
  const stops = [keepStatusLife(store), keepLastError(store)];
  return { store, s: () => store.get(), stop: () => stops.forEach((s) => s()) };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('the status message', () => {
  test.each<[string, boolean, boolean]>([
    ["Couldn't reconnect on this network. Check your connection and try again.", false, true],
    ['Connection timed out. Check your network and try again.', false, true],
    ['Tap to reconnect', false, false],
    ['Stealth is not available on the VPN node yet. Choose UDP only or try again later.', false, false],
    ["The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again.", false, false],
    ['Reconnecting…', false, false],
    // A Disconnect that waits long on its teardown must not read "Protected" meanwhile.
    ['Disconnecting…', false, false],
    ['Peer limit reached', true, false],
  ])('%j (sticky flag %s) cleared after 8 s: %s', async (text, sticky, cleared) => {
    const h = harness();
    setStatus(h.store, text, sticky);
    await vi.advanceTimersByTimeAsync(STATUS_LIFE_MS - 1);
    expect(h.s().statusMsg).toBe(text);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.s().statusMsg).toBe(cleared ? '' : text);
    h.stop();
  });

  test('a replacement starts the life again; a text-only change keeps the flag; Dismiss clears both', async () => {
    const h = harness();
    setStatus(h.store, 'Peer limit reached');
    await vi.advanceTimersByTimeAsync(5_000);
    setStatus(h.store, 'Connection failed');
    await vi.advanceTimersByTimeAsync(STATUS_LIFE_MS - 1);
    expect(h.s().statusMsg).toBe('Connection failed');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.s().statusMsg).toBe('');
    setStatus(h.store, 'Tap to reconnect', true);
    setStatusText(h.store, 'Reconnecting…');
    expect(h.s().statusSticky).toBe(true);
    dismissStatus(h.store);
    expect(h.s()).toMatchObject({ statusMsg: '', statusSticky: false });
    h.stop();
  });
});

describe('the last error', () => {
  test.each<[string, string | null]>([
    ['Disconnecting…', null],
    ['Reconnecting…', null],
    ['Connection timed out. Check your network and try again.', 'Connection timed out. Check your network and try again.'],
    ['refused: Authorization: Bearer abc.def', 'refused: Authorization: [redacted] [redacted]'],
    ['bad config [Peer] Endpoint=1.2.3.4:51820', 'An error occurred (details redacted).'],
    [`key ${'A'.repeat(43)}= rejected`, 'key [redacted] rejected'],
    ['private key = abc and token: xyz', 'private key=[redacted] and token=[redacted]'],
  ])('status %j is remembered as %j', (text, want) => {
    const h = harness();
    setStatusText(h.store, text);
    expect(h.s().lastError).toBe(want ?? '');
    expect(localStorage.getItem(LAST_ERROR_KEY)).toBe(want);
    h.stop();
  });

  test('a session that comes up ends the last error: a report sent while connected does not show it', () => {
    const h = harness();
    setStatus(h.store, 'Connection timed out. Check your network and try again.', true);
    expect(h.s().lastError).not.toBe('');
    // Still down, other changes keep it.
    h.store.set({ connecting: true });
    expect(h.s().lastError).not.toBe('');
    h.store.set({ connecting: false, connected: true });
    expect(h.s().lastError).toBe('');
    expect(localStorage.getItem(LAST_ERROR_KEY)).toBeNull();
    // A failure after that is the last error again.
    setStatus(h.store, 'Tap to reconnect', true);
    expect(h.s().lastError).toBe('Tap to reconnect');
    h.stop();
  });

  test('a long status is cut to 500 characters before redaction and to 300 in storage', () => {
    const h = harness();
    setStatusText(h.store, 'x'.repeat(1_000));
    expect(h.s().lastError).toBe('x'.repeat(500));
    expect(localStorage.getItem(LAST_ERROR_KEY)).toBe('x'.repeat(300));
    h.stop();
  });

  test('a stored text is redacted again when it is read at start', () => {
    localStorage.setItem(LAST_ERROR_KEY, 'failed with Bearer eyJhbGciOi.x.y');
    expect(readLastError()).toBe('failed with Bearer [redacted]');
    localStorage.setItem(LAST_ERROR_KEY, 'none');
    expect(readLastError()).toBe('');
  });

  test('redactError of nothing and of blanks is "none"; lines are joined', () => {
    expect([redactError(undefined), redactError(' \n '), redactError('a\r\nb\rc')]).toEqual(['none', 'none', 'a b c']);
  });
});

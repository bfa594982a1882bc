import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { resetSessionForTests } from '../api/session';
import type { WgTransferStats } from '../commands';
import { Root } from './Root';
import { healthyStats } from '../testing/fakes';
import { fakeStore } from '../testing/fakeRoot';

// Each screen part counts its redraws (the part runs inside the counter, hooks and all).
const { redraws, counted } = vi.hoisted(() => {
  const redraws = new Map<string, number>();
  const counted =
    <P extends object>(name: string, inner: (p: P) => ReactNode) =>
    (p: P) => {
      redraws.set(name, (redraws.get(name) ?? 0) + 1);
      return inner(p);
    };
  return { redraws, counted };
});
vi.mock('../screens/Header', async (load) => {
  const m = await load<typeof import('../screens/Header')>();
  return { ...m, Header: counted('Header', m.Header) };
});
vi.mock('../screens/Home', async (load) => {
  const m = await load<typeof import('../screens/Home')>();
  return { ...m, Home: counted('Home', m.Home), LiveValues: counted('LiveValues', m.LiveValues) };
});
vi.mock('../screens/SettingsDrawer', async (load) => {
  const m = await load<typeof import('../screens/SettingsDrawer')>();
  return { ...m, SettingsDrawer: counted('SettingsDrawer', m.SettingsDrawer) };
});
vi.mock('../screens/NetworkMap', async (load) => {
  const m = await load<typeof import('../screens/NetworkMap')>();
  return { ...m, NetworkMapView: counted('NetworkMapView', m.NetworkMapView) };
});

const STATS: WgTransferStats = healthyStats();

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests();
  redraws.clear();
  localStorage.setItem('tesmora_user', '{"account_id":"ACC-1","is_anonymous":true}');
  const secrets = new Map([
    ['access_token', 'a'],
    ['refresh_token', 'r'],
  ]);
  // The statistics poll asks too; its answers are left out here, the test sets them.
  setBridge({
    async invoke(cmd, args = {}) {
      if (cmd === 'clear_stale_kill_switch') return { blocked: false, cleared: false };
      if (cmd === 'secure_credential_get') return secrets.get(String(args['name'])) ?? null;
      return null;
    },
  });
});
afterEach(() => setBridge(null));

async function connectedRoot() {
  const store = fakeStore();
  render(<Root store={store} />);
  await waitFor(() => expect(document.querySelector('.app-dashboard')).toBeTruthy());
  act(() => store.set({ connected: true, transport: 'udp', wgStats: STATS }));
  const live = () => screen.getByRole('region', { name: 'Live tunnel statistics' }).textContent;
  await waitFor(() => expect(live()).toContain('1.5 KB'));
  return { store, live };
}

const snapshot = () => Object.fromEntries(redraws);

test('a statistics answer changes the live texts in place and redraws nothing; other changes still reach Home', async () => {
  const { store, live } = await connectedRoot();
  const before = snapshot();
  vi.spyOn(Date, 'now').mockReturnValue((STATS.last_handshake_sec + 42) * 1000);
  act(() => store.set({ wgStats: { ...STATS, rx_bytes: 3 * 1024 * 1024, tx_bytes: 2048 } }));
  vi.restoreAllMocks();
  expect(live()).toContain('3.0 MB');
  expect(live()).toContain('2.0 KB');
  expect(live()).toContain('42s ago');
  expect(snapshot()).toEqual(before);

  act(() => store.set({ transport: 'stealth' }));
  expect(document.querySelector('.transport-chip')?.textContent).toBe('Stealth');
  expect(redraws.get('Home')).toBe(before['Home']! + 1);

  // The session's end takes the statistics off Home.
  act(() => store.set({ connected: false, transport: '', wgStats: null }));
  expect(screen.queryByRole('region', { name: 'Live tunnel statistics' })).toBeNull();
});

test('on the network map a statistics answer redraws nothing', async () => {
  const { store } = await connectedRoot();
  fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
  fireEvent.click(await screen.findByRole('button', { name: 'Network map' }));
  expect(screen.getByText('Encrypted route active')).toBeTruthy();
  const before = snapshot();
  act(() => store.set({ wgStats: { ...STATS, rx_bytes: 9999 } }));
  expect(snapshot()).toEqual(before);
});

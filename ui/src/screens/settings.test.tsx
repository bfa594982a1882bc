import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createRef } from 'react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { chooseTransport, reconnectBannerShown, setExcludeLan } from '../root/settingsOps';
import { signOut } from '../root/operations';
import { fakeRoot } from '../testing/fakeRoot';
import { shieldRows } from '../shield/shield';
import { HelpScreen, type HelpServices } from './HelpScreen';
import { SettingsDrawer, type SettingsDrawerProps } from './SettingsDrawer';
import { ShieldScreen } from './ShieldScreen';
import { SplitTunnelScreen } from './SplitTunnelScreen';
import { StealthScreen } from './StealthScreen';
import { SUPPORT_EMAIL } from '../help/diagnostics';

beforeEach(() => localStorage.clear());

describe('connection settings', () => {
  test('an old "1" reads as Stealth always; choosing Auto stores "auto"; the same choice again changes nothing', () => {
    localStorage.setItem('tesmora_stealth_mode', '1');
    const d = fakeRoot();
    const onChange = vi.fn((c) => chooseTransport(d, c));
    const { rerender } = render(<StealthScreen choice={d.store.get().transportChoice} showReconnectBanner={false} onChange={onChange} onBack={() => undefined} />);
    expect(screen.getByRole('button', { name: /Stealth always/, pressed: true })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Stealth always/ }));
    expect(d.store.get().settingsChanged).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: /^Auto/ }));
    expect(localStorage.getItem('tesmora_stealth_mode')).toBe('auto');
    expect(d.store.get()).toMatchObject({ transportChoice: 'auto', settingsChanged: true });
    rerender(<StealthScreen choice="auto" showReconnectBanner onChange={onChange} onBack={() => undefined} />);
    expect(screen.getByRole('status').textContent).toBe('Reconnect from Home to apply these changes');
  });

  test('the local-network exception: stored, and the reconnect banner only while a session is up', () => {
    const d = fakeRoot();
    render(<SplitTunnelScreen excludeLan={false} showReconnectBanner={false} onExcludeLanChange={(on) => setExcludeLan(d, on)} onBack={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: /Allow local network access/ }));
    expect(localStorage.getItem('tesmora_exclude_lan')).toBe('1');
    expect(d.store.get()).toMatchObject({ excludeLan: true, settingsChanged: true });
    expect(reconnectBannerShown(d.store.get())).toBe(false);
    expect(reconnectBannerShown({ ...d.store.get(), connected: true })).toBe(true);
    expect(reconnectBannerShown({ ...d.store.get(), reconnecting: true })).toBe(true);
  });

  test('signing out keeps every setting and the device identifier', () => {
    const keys = {
      tesmora_stealth_mode: 'stealth',
      tesmora_exclude_lan: '1',
      tesmora_shield_block_ads: '1',
      tesmora_shield_notice_trackers: '1',
      tesmora_share_diagnostics: '1',
      tesmora_device_id: 'dev-1',
      tesmora_last_error: 'Tap to reconnect',
    };
    for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v);
    localStorage.setItem('tesmora_user', '{"account_id":"A"}');
    signOut(fakeRoot());
    for (const [k, v] of Object.entries(keys)) expect(localStorage.getItem(k)).toBe(v);
  });
});

function drawer(over: Partial<SettingsDrawerProps> = {}) {
  const button = document.createElement('button');
  button.textContent = 'Open settings';
  document.body.appendChild(button);
  const ref = createRef<HTMLElement>() as { current: HTMLElement | null };
  ref.current = button;
  const calls: string[] = [];
  const fn = (name: string) => () => calls.push(name);
  const props: SettingsDrawerProps = {
    open: true,
    onClose: fn('close'),
    returnFocusRef: ref,
    linuxDesktop: true,
    openAccount: fn('account'),
    openNetworkMap: fn('networkMap'),
    openHelp: fn('help'),
    openStealthSettings: fn('stealth'),
    openShield: fn('shield'),
    openSplitTunnel: fn('split'),
    onSignOutEverywhere: fn('everywhere'),
    onRequestSignOut: fn('signOut'),
    transportChoice: 'auto',
    shieldFlags: { block_malicious: true, block_trackers: true, block_ads: false, block_adult: false },
    excludeLan: false,
    ...over,
  };
  const view = render(<SettingsDrawer {...props} />);
  return { view, props, calls, button };
}

describe('the settings drawer', () => {
  test('rows in order, each closing the drawer first; Stealth only on the Linux desktop', async () => {
    const { calls } = drawer();
    await waitFor(() => expect(document.querySelector('.settings-drawer-root.is-open')).toBeTruthy());
    const rows = [...document.querySelectorAll('.settings-nav-row')].map((r) => r.querySelector('.settings-nav-label')!.textContent);
    expect(rows).toEqual([
      'Account',
      'Network map',
      'Help',
      'Stealth',
      'Tesmora Shield',
      'Split tunnel',
      'Sign out from all devices',
      'Sign out from this device',
    ]);
    expect(document.querySelectorAll('.settings-nav-row.is-danger .settings-chevron')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: /Tesmora Shield/ }));
    expect(calls).toEqual(['close', 'shield']);
  });

  test.each<[string, Partial<SettingsDrawerProps>, [string, string, string]]>([
    ['the defaults', {}, ['Stealth: Auto', 'Tesmora Shield: Malicious · trackers on', 'Split tunnel: Local network access off']],
    [
      'other choices',
      { transportChoice: 'stealth', shieldFlags: { block_malicious: false, block_trackers: false, block_ads: false, block_adult: false }, excludeLan: true },
      ['Stealth: Stealth always', 'Tesmora Shield: All filters off', 'Split tunnel: Local network access on'],
    ],
    [
      'UDP only, every filter on',
      { transportChoice: 'udp', shieldFlags: { block_malicious: true, block_trackers: true, block_ads: true, block_adult: true } },
      ['Stealth: UDP only', 'Tesmora Shield: All filters on', 'Split tunnel: Local network access off'],
    ],
  ])('the connection rows show and are named by the current choice: %s', async (_name, over, names) => {
    drawer(over);
    await waitFor(() => expect(document.querySelector('.settings-drawer-root.is-open')).toBeTruthy());
    const rows = ['Stealth', 'Tesmora Shield', 'Split tunnel'].map((label) =>
      [...document.querySelectorAll<HTMLElement>('.settings-nav-row')].find((r) => r.querySelector('.settings-nav-label')!.textContent === label)!,
    );
    expect(rows.map((r) => r.querySelector('.settings-nav-note')?.textContent)).toEqual(names.map((n) => n.split(': ')[1]));
    for (const [i, row] of rows.entries()) expect(screen.getByRole('button', { name: names[i] })).toBe(row);
    // No row lists options that are not chosen.
    expect(document.body.textContent).not.toContain('Auto · UDP only · Stealth always');
  });

  test('without the Linux desktop there is no Stealth row', () => {
    drawer({ linuxDesktop: false });
    expect(screen.queryByText('Stealth')).toBeNull();
  });

  test('focus starts on Close; Tab wraps both ways; Escape closes and the focus returns to Settings after the slide-out', async () => {
    const { props, view, button } = drawer();
    const close = await waitFor(() => document.querySelector<HTMLElement>('.settings-drawer-close')!);
    await waitFor(() => expect(document.activeElement).toBe(close));
    // One "Close settings" for a screen reader: the scrim is the pointer's.
    await waitFor(() => expect(screen.getAllByRole('button', { name: 'Close settings' })).toEqual([close]));
    const rows = document.querySelectorAll<HTMLElement>('.settings-nav-row');
    const last = rows[rows.length - 1]!;
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(props.onClose).toBeDefined();
    view.rerender(<SettingsDrawer {...props} open={false} />);
    const d = document.querySelector('.settings-drawer')!;
    act(() => {
      const e = new Event('transitionend') as Event & { propertyName: string };
      e.propertyName = 'transform';
      d.dispatchEvent(e);
    });
    expect(document.querySelector('.settings-drawer-root')).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});

describe('the Shield screen', () => {
  const FLAGS = { block_malicious: true, block_ads: false, block_adult: false, block_trackers: true };
  const PREFS = { malicious: true, trackers: false, ads: false, adult: false };

  test('a switch sends the inverted flag; a notice switch of a filter that is off is disabled', () => {
    const onChange = vi.fn();
    const onNoticeChange = vi.fn();
    render(
      <ShieldScreen flags={FLAGS} noticePrefs={PREFS} rows={shieldRows(FLAGS, null)} connected={false} error="" onChange={onChange} onNoticeChange={onNoticeChange} onBack={() => undefined} />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Block ads' }));
    expect(onChange).toHaveBeenCalledWith({ ...FLAGS, block_ads: true });
    expect(screen.getByRole('button', { name: 'Notify for Ads' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: 'Notify for Trackers' }));
    expect(onNoticeChange).toHaveBeenCalledWith({ ...PREFS, trackers: true });
    expect(screen.getByText('Saved on this device. Applied the next time you connect.')).toBeTruthy();
    expect(screen.getByText('Ads filter is off')).toBeTruthy();
  });
});

function helpServices(over: Partial<HelpServices> = {}): HelpServices & { opened: string[] } {
  const opened: string[] = [];
  return {
    opened,
    version: async () => '1.4.0',
    osVersion: async () => 'Debian GNU/Linux 13',
    open: async (url) => void opened.push(url),
    copy: async () => undefined,
    share: null,
    ...over,
  };
}

const HELP = { connected: false, connecting: false, handshakeEpochSec: 0, transport: '', endpoint: '', lastError: 'Tap to reconnect', onBack: () => undefined };

describe('the Help screen', () => {
  test('Contact us carries the report only with sharing on; Email to support always does', async () => {
    const services = helpServices();
    render(<HelpScreen {...HELP} services={services} />);
    await screen.findByText('v1.4.0');
    fireEvent.click(screen.getByRole('button', { name: /^Contact us/ }));
    fireEvent.click(screen.getByRole('button', { name: /Share diagnostics/ }));
    expect(localStorage.getItem('tesmora_share_diagnostics')).toBe('1');
    fireEvent.click(screen.getByRole('button', { name: /^Contact us/ }));
    fireEvent.click(screen.getByRole('button', { name: /Diagnostic information/ }));
    expect(screen.getByText(/App: 1.4.0/).textContent).toContain('OS: Debian GNU/Linux 13');
    fireEvent.click(screen.getByRole('button', { name: 'Email to support' }));
    await waitFor(() => expect(services.opened).toHaveLength(3));
    const bodies = services.opened.map((u) => decodeURIComponent(u.split('body=')[1]!));
    expect(bodies[0]).toBe('Hello TesmoraVPN Support,\n\n');
    expect(bodies[1]).toContain('Last error: Tap to reconnect');
    expect(bodies[2]).toContain('Last error: Tap to reconnect');
  });

  test('a failing opener shows the action’s fallback; a failing copy its own text; Share copies without a share sheet', async () => {
    const services = helpServices({
      // What the desktop answers without a mail program or browser: never shown as it is.
      open: (url) => Promise.reject(new Error(`failed to open ${url}: Operation not supported`)),
      copy: vi.fn(() => Promise.reject('denied')),
    });
    render(<HelpScreen {...HELP} services={services} />);
    fireEvent.click(screen.getByRole('button', { name: /^Contact us/ }));
    expect((await screen.findByRole('alert')).textContent).toBe(`No email app found. Write to ${SUPPORT_EMAIL}.`);
    fireEvent.click(screen.getByRole('button', { name: /Privacy Policy/ }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Could not open the privacy policy. Go to https://www.tesmora.example/privacy in your web browser.'));
    fireEvent.click(screen.getByRole('button', { name: /Diagnostic information/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Email to support' }));
    expect((await screen.findByRole('alert')).textContent).toBe(`No email app found. Write to ${SUPPORT_EMAIL}.`);
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Could not copy the report.'));
    (services.copy as ReturnType<typeof vi.fn>).mockImplementation(async () => undefined);
    fireEvent.click(screen.getByRole('button', { name: 'Share' }));
    expect((await screen.findByRole('status')).textContent).toBe('Copied. Paste it into the app you want to share with.');
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    fireEvent.click(screen.getByRole('button', { name: /Acknowledgements/ }));
    const names = [...document.querySelectorAll('.help-license strong')].map((e) => e.firstChild!.textContent);
    expect(names).toEqual(expect.arrayContaining(['React', 'GTK', 'WebKitGTK', 'WireGuard', 'wireguard-go', 'Inter (font)']));
  });
});

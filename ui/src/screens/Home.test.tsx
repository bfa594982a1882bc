import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import type { WgTransferStats } from '../commands';
import { Home, LiveValues, type HomeProps } from './Home';
import { NetworkMapView } from './NetworkMap';
import { healthyStats } from '../testing/fakes';
import { LIVE_TEXT } from '../connection/homeView';

const STATS: WgTransferStats = healthyStats({ last_handshake_sec: 1000 });

/** Home as the root draws it; WGSTATS stands for the store's statistics. */
function draw({ wgStats = null, ...p }: Partial<HomeProps> & { wgStats?: WgTransferStats | null } = {}) {
  const props: HomeProps = {
    connected: false,
    connecting: false,
    transport: '',
    blocked: { visible: false, offerStealth: false, suggestOtherNetwork: false },
    onSwitchToStealth: vi.fn(),
    onDismissBlocked: vi.fn(),
    statsShown: wgStats !== null,
    liveValues: wgStats && (
      <LiveValues down={LIVE_TEXT.down(wgStats, 1075)} up={LIVE_TEXT.up(wgStats, 1075)} age={LIVE_TEXT.age(wgStats, 1075)} />
    ),
    dnsBlockedThisSession: null,
    dnsGateway: null,
    shieldRows: [],
    shieldBanner: '',
    onOpenShield: vi.fn(),
    statusMsg: '',
    statusSticky: false,
    onConnect: vi.fn(),
    onDisconnect: vi.fn(),
    onDismissStatus: vi.fn(),
    restorePending: false,
    ...p,
  };
  const view = render(<Home {...props} />);
  return { props, view };
}

describe('Home', () => {
  test('ready: "Not connected", the Connect button, no status block', () => {
    const { props, view } = draw();
    expect(view.container.querySelector('.hero-not-connected')?.textContent).toBe('Not connected');
    expect(view.container.querySelector('.home-status')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    expect(props.onConnect).toHaveBeenCalledOnce();
  });

  test('ready while the Restore internet check runs: static, clicks ignored', () => {
    const { props } = draw({ restorePending: true });
    const hero = screen.getByRole('button', { name: 'Connect' });
    expect(hero.className).toContain('is-static');
    expect(hero.getAttribute('aria-disabled')).toBe('true');
    expect(hero.tabIndex).toBe(-1);
    fireEvent.click(hero);
    expect(props.onConnect).not.toHaveBeenCalled();
  });

  test('connecting over Stealth: kicker, caption, no action, a progress status is not shown', () => {
    const { view } = draw({ connecting: true, transport: 'stealth', statusMsg: 'Connecting to the node…' });
    expect(view.container.querySelector('.home-kicker.is-connecting')?.textContent).toBe('CONNECTING OVER STEALTH');
    expect(view.container.querySelector('.hero-caption')?.textContent).toBe('Connecting…');
    expect(screen.getByRole('button', { name: 'Connecting' }).getAttribute('aria-disabled')).toBe('true');
    expect(view.container.querySelector('.status-msg')).toBeNull();
  });

  test('protected: secured kicker, chip, Protected, live statistics with the kill-switch line', () => {
    const { props, view } = draw({ connected: true, transport: 'stealth', wgStats: STATS, dnsGateway: '10.8.0.1', statusMsg: 'Connected' });
    expect(view.container.querySelector('.home-kicker')?.textContent).toBe('CONNECTION SECURED');
    expect(view.container.querySelector('.transport-chip')?.textContent).toBe('Stealth');
    expect(view.container.querySelector('.hero-caption.is-protected')?.textContent).toContain('Protected');
    const stats = screen.getByRole('region', { name: 'Live tunnel statistics' });
    // Each value is read with its label: a term and its definition, in that order.
    const pairs = [...stats.querySelectorAll('dl > div')].map((d) => [
      d.querySelector('dt')?.textContent,
      d.querySelector('dd')?.textContent,
    ]);
    expect(pairs).toEqual([
      ['Download', LIVE_TEXT.down(STATS, 1075)],
      ['Upload', LIVE_TEXT.up(STATS, 1075)],
      ['Handshake', '1m ago'],
    ]);
    expect(screen.getAllByRole('term').map((t) => t.textContent)).toEqual(['Download', 'Upload', 'Handshake']);
    expect(screen.getAllByRole('definition').map((d) => d.getAttribute('aria-labelledby') && document.getElementById(d.getAttribute('aria-labelledby')!)?.textContent)).toEqual([
      'Download',
      'Upload',
      'Handshake',
    ]);
    expect(stats.textContent).toContain('1.5 KB');
    expect(stats.querySelector('.live-stats-dns-status')?.textContent).toContain('Gateway 10.8.0.1 ·');
    expect(stats.querySelector('.live-stats-shield-note')).toBeNull();
    expect(stats.querySelector('.killswitch-status')).toBeTruthy();
    expect(view.container.querySelector('.status-msg.ok')?.textContent).toBe('Connected');
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    expect(props.onDisconnect).toHaveBeenCalledOnce();
  });

  test.each<[string, boolean[], string, boolean]>([
    ['every filter off', [false, false, false, false], 'Tesmora Shield filters off', false],
    ['one filter on', [false, false, true, false], 'Tesmora Shield on', true],
    ['all on', [true, true, true, true], 'Tesmora Shield on', true],
  ])('the Shield line tells what is filtered: %s', (_name, on, title, filters) => {
    const shieldRows = ['Malicious', 'Trackers', 'Ads', 'Adult'].map((label, i) => ({ label, enabled: on[i]!, today: 0, week: 0 }));
    draw({ connected: true, transport: 'udp', wgStats: STATS, dnsGateway: '10.8.0.1', shieldRows });
    const line = screen.getByRole('region', { name: 'Live tunnel statistics' }).querySelector('.live-stats-dns-status')!;
    expect(line.querySelector('strong')?.textContent).toBe(title);
    expect(line.textContent).toContain('Gateway 10.8.0.1 ·');
    expect(line.textContent?.includes('DNS blocks for the filters that are on')).toBe(filters);
    expect(line.textContent?.includes('no site is blocked')).toBe(!filters);
  });

  test('a waiting settings change: Home offers the Reconnect that Settings promised', () => {
    const { props } = draw({ connected: true, transport: 'udp', wgStats: STATS, settingsWaiting: true, onReconnectToApply: vi.fn() });
    expect(screen.getByText('Your settings changed. Reconnect to apply them.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reconnect' }));
    expect(props.onReconnectToApply).toHaveBeenCalledOnce();
    cleanup();
    draw({ connected: true, transport: 'udp', wgStats: STATS, settingsWaiting: false, onReconnectToApply: vi.fn() });
    expect(screen.queryByRole('button', { name: 'Reconnect' })).toBeNull();
  });

  test('a native repair: Reconnecting… in kicker and caption, no statistics or status line, hero disconnects', () => {
    const { props, view } = draw({ connected: true, connecting: true, transport: 'udp', wgStats: STATS, statusMsg: 'Reconnecting…' });
    expect(view.container.querySelector('.home-kicker')?.textContent).toBe('Reconnecting…');
    expect(view.container.querySelector('.hero-caption')?.textContent).toBe('Reconnecting…');
    expect(view.container.querySelector('.live-stats')).toBeNull();
    expect(view.container.querySelector('.status-msg')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    expect(props.onDisconnect).toHaveBeenCalledOnce();
  });

  test('disconnecting: told at the top and under the hero, no statistics, no action; "Protected" is gone', () => {
    const { props, view } = draw({ connected: true, transport: 'udp', wgStats: STATS, statusMsg: 'Disconnecting…' });
    expect(view.container.querySelector('.home-kicker.is-connecting')?.textContent).toBe('DISCONNECTING');
    expect(view.container.querySelector('.hero-caption')?.textContent).toBe('Disconnecting…');
    expect(view.container.textContent).not.toContain('Protected');
    expect(view.container.querySelector('.transport-chip')).toBeNull();
    expect(view.container.querySelector('.live-stats')).toBeNull();
    expect(view.container.querySelector('.status-msg')).toBeNull();
    const hero = screen.getByRole('button', { name: 'Disconnecting' });
    expect(hero.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(hero);
    expect(props.onDisconnect).not.toHaveBeenCalled();
  });

  test('a sticky warning with Dismiss; no handshake shows a dash', () => {
    const { props, view } = draw({ statusMsg: 'Tap to reconnect', statusSticky: true });
    expect(view.container.querySelector('.status-msg.warn.sticky')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss message' }));
    expect(props.onDismissStatus).toHaveBeenCalledOnce();
    view.unmount();
    draw({ connected: true, wgStats: { ...STATS, last_handshake_sec: 0 } });
    expect(screen.getByRole('region', { name: 'Live tunnel statistics' }).textContent).toContain('—');
  });

  test.each([
    ['offering Stealth', { visible: true, offerStealth: true, suggestOtherNetwork: false }, true],
    ['already on Stealth', { visible: true, offerStealth: false, suggestOtherNetwork: true }, false],
  ])('the blocked-network card %s', (_name, blocked, offered) => {
    const { props, view } = draw({ connecting: true, blocked });
    const card = view.container.querySelector('.blocked-network-card');
    expect(card?.querySelector('p')?.textContent).toBe('This network may be blocking VPN connections.');
    expect(card?.querySelector('.blocked-network-hint')?.textContent).toBe('Try another network.');
    const switchButton = screen.queryByRole('button', { name: 'Switch to Stealth' });
    expect(switchButton !== null).toBe(offered);
    if (switchButton) fireEvent.click(switchButton);
    expect(props.onSwitchToStealth).toHaveBeenCalledTimes(offered ? 1 : 0);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss network notice' }));
    expect(props.onDismissBlocked).toHaveBeenCalledOnce();
  });

  test('a session held by the kill switch: the card tells how to reach a sign-in page', () => {
    const blocked = { visible: true, offerStealth: true, suggestOtherNetwork: false };
    const hints = (view: ReturnType<typeof draw>['view']) =>
      [...view.container.querySelectorAll('.blocked-network-card .blocked-network-hint:not(.blocked-network-stealth-note)')].map((e) => e.textContent);
    expect(hints(draw({ connected: true, statusMsg: 'Reconnecting…', blocked }).view)).toEqual([
      'Try another network.',
      'If this network has a sign-in page, click the round button above to disconnect, sign in, then connect again.',
    ]);
    cleanup();
    expect(hints(draw({ connecting: true, blocked }).view)).toEqual(['Try another network.']);
  });

  test.each<[string, boolean, string | null]>([
    ['offered', true, 'Stealth then stays on for other networks too. You can change it in Settings.'],
    ['not offered (already Stealth)', false, null],
  ])('the card says Switch to Stealth keeps Stealth for other networks: %s', (_name, offerStealth, note) => {
    const { view } = draw({ connected: true, blocked: { visible: true, offerStealth, suggestOtherNetwork: !offerStealth } });
    expect(view.container.querySelector('.blocked-network-stealth-note')?.textContent ?? null).toBe(note);
    expect(screen.queryByRole('button', { name: 'Switch to Stealth' }) !== null).toBe(offerStealth);
  });

  // What a screen reader walks through: each state has a heading, and
  // "Not connected" is said once, the button described by that heading.
  test.each<[string, Partial<HomeProps> & { wgStats?: WgTransferStats | null }, string[]]>([
    ['ready', {}, ['Not connected']],
    ['connecting', { connecting: true }, ['ESTABLISHING SECURE CONNECTION']],
    ['protected', { connected: true, transport: 'udp', wgStats: STATS }, ['CONNECTION SECURED', 'LIVE STATS']],
    ['reconnecting', { connected: true, statusMsg: 'Reconnecting…' }, ['Reconnecting…']],
  ])('%s: headings, and no word said twice', (_name, state, headings) => {
    const { view } = draw(state);
    expect(screen.getAllByRole('heading').map((h) => h.textContent)).toEqual(headings);
    expect(view.container.textContent?.split('Not connected').length ?? 0).toBeLessThanOrEqual(2);
    if (state.connecting || state.connected) return;
    const hero = screen.getByRole('button', { name: 'Connect' });
    expect(document.getElementById(hero.getAttribute('aria-describedby') ?? '')?.className).toBe('hero-not-connected');
  });

  test.each<[string, Partial<HomeProps>, string[], boolean]>([
    // After a connect that got no handshake, the card carries the failure: one notice, one Dismiss.
    [
      'the card of a failed connect',
      { blocked: { visible: true, offerStealth: true, suggestOtherNetwork: false }, blockedByFailure: true, statusMsg: 'Failed in words.', statusSticky: true },
      ['Connect', 'Switch to Stealth', 'Dismiss network notice'],
      false,
    ],
    // A card during a session beside another message: each Dismiss says what it dismisses.
    [
      'the card beside a message',
      { connected: true, blocked: { visible: true, offerStealth: true, suggestOtherNetwork: false }, statusMsg: 'Tap to reconnect', statusSticky: true },
      ['Disconnect', 'Switch to Stealth', 'Dismiss network notice', 'Dismiss message'],
      true,
    ],
  ])('%s: its buttons and notices', (_name, state, buttons, statusLine) => {
    const { view } = draw(state);
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent)).toEqual(buttons);
    expect(view.container.querySelector('.status-msg') !== null).toBe(statusLine);
    if (!statusLine) expect(view.container.querySelector('.blocked-network-failure')?.textContent).toBe('Failed in words.');
  });

  test.each<[string, Partial<HomeProps>, string, Partial<HomeProps>, string]>([
    // Reconnect and Switch to Stealth go with their cards while the work
    // starts: the focus goes to the state's heading, not the page body.
    [
      'Reconnect',
      { connected: true, settingsWaiting: true, onReconnectToApply: vi.fn() },
      'Reconnect',
      { connected: true, connecting: true, settingsWaiting: false },
      'CONNECTION SECURED',
    ],
    [
      'Switch to Stealth',
      { blocked: { visible: true, offerStealth: true, suggestOtherNetwork: false }, blockedByFailure: true, statusMsg: 'x' },
      'Switch to Stealth',
      { connecting: true, transport: 'stealth', blocked: { visible: false, offerStealth: false, suggestOtherNetwork: false }, statusMsg: '' },
      'CONNECTING OVER STEALTH',
    ],
    // A dismissed card leaves the focus on the round button, which acts.
    [
      'Dismiss',
      { blocked: { visible: true, offerStealth: true, suggestOtherNetwork: false }, blockedByFailure: true, statusMsg: 'x' },
      'Dismiss network notice',
      { blocked: { visible: false, offerStealth: false, suggestOtherNetwork: false }, statusMsg: '' },
      'Connect',
    ],
  ])('%s by keyboard: the focus lands on the new state', (_name, before, button, after, landing) => {
    const { props, view } = draw(before);
    screen.getByRole('button', { name: button }).focus();
    view.rerender(<Home {...props} {...after} />);
    const active = document.activeElement as HTMLElement;
    expect(active.getAttribute('aria-label') ?? active.textContent).toBe(landing);
  });

  test('no network at all while reconnecting: said so, not a blocking network', () => {
    draw({ connected: true, statusMsg: 'Reconnecting…', repairStalled: true, networkGone: true });
    expect(screen.getByText('No network connection. The VPN will reconnect when a network is back.')).toBeTruthy();
    expect(screen.queryByText(/may be blocking/)).toBeNull();
  });

  test('no blocked-network card while it is not due', () => {
    const { view } = draw({ connecting: true });
    expect(view.container.querySelector('.blocked-network-card')).toBeNull();
  });
});

test.each([
  [true, false, 'SECURED', 'ENCRYPTED', 'Encrypted route active'],
  [false, true, 'CONNECTING', 'CONNECTING', 'Establishing route…'],
  [false, false, 'OFFLINE', 'READY', 'No secure route'],
])('network map: connected %s, connecting %s', (connected, connecting, badge, topline, route) => {
  const onBack = vi.fn();
  const { container } = render(<NetworkMapView connected={connected} connecting={connecting} onBack={onBack} />);
  expect(container.querySelector('.map-summary > span')?.textContent).toBe(badge);
  expect(container.querySelector('.map-latency')?.textContent).toBe(topline);
  expect(container.querySelector('.map-summary')?.textContent).toContain(route);
  expect(container.querySelector('.map-destination')?.getAttribute('transform')).toBe('translate(408.9 384.3)');
  expect(screen.getByRole('region', { name: 'TesmoraVPN server in Paraguay' })).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Back' }));
  expect(onBack).toHaveBeenCalledOnce();
});

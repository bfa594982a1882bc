// The one root component: it owns the state and hands values and callbacks
// to the screens. Its operations live in plain modules.

import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { AccountScreen } from '../screens/AccountScreen';
import { AuthScreens } from '../screens/AuthScreens';
import { Header } from '../screens/Header';
import { Home, LiveValues } from '../screens/Home';
import { LiveText } from '../screens/LiveText';
import { LIVE_TEXT, type LiveTexts } from '../connection/homeView';
import { NetworkMapView } from '../screens/NetworkMap';
import { RestoreBanner } from '../screens/RestoreBanner';
import { SignOutDialog, SignOutEverywhereDialog } from '../screens/SignOutDialog';
import { SettingsDrawer } from '../screens/SettingsDrawer';
import { HelpScreen } from '../screens/HelpScreen';
import { ShieldScreen } from '../screens/ShieldScreen';
import { StealthScreen } from '../screens/StealthScreen';
import { SplitTunnelScreen } from '../screens/SplitTunnelScreen';
import { shieldRows } from '../shield/shield';
import { changeNoticePrefs, changeShieldFlags, defaultShieldDeps, takeShieldPeerList, type ShieldDeps } from '../shield/shieldOps';
import { onceEach, onNotificationAction, showDesktopNotification } from '../notifications';
import { chooseTransport, reconnectBannerShown, setExcludeLan } from './settingsOps';
import type { HelpServices } from '../screens/HelpScreen';
import type { AuthActions } from '../screens/types';
import * as account from './accountOps';
import { onConnect, onDisconnect } from '../connection/attempt';
import { dismissStatus, keepStatusLife, statusShownSticky } from '../connection/status';
import { shownStatusText } from '../connection/statusText';
import { startStatsPoll } from '../connection/statsPoll';
import { startPeerPoll } from '../connection/peerPoll';
import { onDismissBlocked, shownCard, startBlockedDetector } from '../connection/blockedNetwork';
import { keepLastError } from '../connection/lastError';
import { onReconnectToApply, onSwitchToStealth, reconnectToApplyShown } from '../connection/stealthSwitch';
import { startConnectWatchdog } from '../connection/watchdog';
import { afterFirstPaint } from '../firstPaint';
import { checkStaleKillSwitch, keepCaptchaReady, onSessionExpired, signOut, startUp } from './operations';
import { newWorkingValues, type RootDeps } from '../state/deps';
import { accountScreensShown, backgroundInert, bannerShown, headerShown, initialRootState, linuxDesktop, mainScreen, openScreen, type MainScreen, type Opener } from '../state/rootState';
import { useFocusOnReturn, useFocusWhenLost } from '../screens/screenFocus';
import { createRootStore, type RootStore } from '../state/store';
import { shellState } from '../state/storeSlice';
import { useStoreSlice } from '../state/useStoreSlice';

export interface RootProps {
  /** Replaces the account calls, captcha and clipboard (tests). */
  accountDeps?: Partial<Pick<account.AccountDeps, 'api' | 'captcha' | 'writeClipboard'>>;
  /** Replaces the Shield service call and the desktop notification (tests). */
  shieldDeps?: Partial<ShieldDeps>;
  /** Replaces what the Help screen asks of the desktop (tests). */
  helpServices?: HelpServices;
  /** Replaces the root's state (tests). */
  store?: RootStore;
}

/** The name of the main landmark for each screen. */
const SCREEN_NAME: Record<MainScreen, string> = {
  home: 'Home',
  account: 'Account',
  networkMap: 'Network map',
  help: 'Help and Support',
  shield: 'Tesmora Shield',
  stealthSettings: 'Stealth',
  splitTunnel: 'Split tunnel',
};

/** Reads one live value of the store's statistics at the current second. */
function liveReader(store: RootStore, key: keyof LiveTexts): () => string {
  return () => {
    const stats = store.get().wgStats;
    return stats ? LIVE_TEXT[key](stats, Math.floor(Date.now() / 1000)) : '';
  };
}

/** The live counts: drawn when statistics arrive or go, their texts changed in place by every answer between. */
function StoreLiveValues({ store }: { store: RootStore }) {
  const shown = useSyncExternalStore(store.subscribe, () => store.get().wgStats !== null);
  const read = useMemo(() => ({ down: liveReader(store, 'down'), up: liveReader(store, 'up'), age: liveReader(store, 'age') }), [store]);
  if (!shown) return null;
  const live = (key: keyof LiveTexts) => <LiveText subscribe={store.subscribe} read={read[key]} />;
  return <LiveValues down={live('down')} up={live('up')} age={live('age')} />;
}

export function Root({ accountDeps, shieldDeps, helpServices, store }: RootProps = {}) {
  const deps = useMemo(() => {
    const root: RootDeps = {
      store: store ?? createRootStore(initialRootState(typeof navigator.onLine === 'boolean' ? navigator.onLine : undefined)),
      work: newWorkingValues(),
      linuxDesktop: linuxDesktop(navigator.userAgent),
      startDisconnect: () => void onDisconnect(root),
      sessionExpired: () => onSessionExpired(root),
    };
    return { ...account.defaultAccountDeps(root), ...accountDeps };
    // The root is created once; later props do not replace its state.
  }, []);
  const shield = useMemo(() => ({ ...defaultShieldDeps(showDesktopNotification), ...shieldDeps }), []);
  // Everything but the live counts: those redraw on their own below.
  const s = useStoreSlice(deps.store, shellState);
  const settingsButtonRef = useRef<HTMLButtonElement>(null);
  const helpButtonRef = useRef<HTMLButtonElement>(null);
  const mainRef = useRef<HTMLElement>(null);
  const shownScreen = mainScreen(s);
  // A screen opens at its top.
  useEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [shownScreen]);
  // What opened the screen shown: it takes the focus again when Home comes back.
  const returnFocus = useRef<() => HTMLElement | null>(() => null);
  const heroButton = () => mainRef.current?.querySelector<HTMLElement>('.hero-circle') ?? null;
  useFocusOnReturn(shownScreen, 'home', () => returnFocus.current(), heroButton);
  // At start-up, sign-in and sign-out the focus starts on the screen's first field, or on Connect.
  const topView = s.restoring && s.user === null ? 'loading' : accountScreensShown(s) ? 'account' : 'dashboard';
  const viewStart = () =>
    topView === 'account' ? document.querySelector<HTMLElement>('.auth-card input, .auth-card button') : shownScreen === 'home' ? heroButton() : null;
  useFocusWhenLost(topView, viewStart);
  // Restore internet takes its button away: the focus goes where the person goes next.
  useFocusWhenLost(bannerShown(s) ? 'banner' : 'no banner', viewStart);

  useEffect(() => {
    deps.work.alive = true;
    let stops: Array<() => void> = [];
    const cancel = afterFirstPaint(() => {
      stops = [
        startUp(deps),
        startConnectWatchdog(deps),
        keepStatusLife(deps.store),
        keepLastError(deps.store),
        startStatsPoll(deps),
        startPeerPoll(deps, { takePeerList: (list) => void takeShieldPeerList(deps, shield, list) }),
        startBlockedDetector(deps),
      ];
    });
    return () => {
      cancel();
      stops.forEach((stop) => stop());
    };
  }, [deps, shield]);

  // A click on a Shield notification opens Shield in this window, once per notification.
  useEffect(
    () =>
      onNotificationAction(
        onceEach(() => {
          returnFocus.current = () => null;
          deps.store.set(openScreen('shield'));
        }),
      ),
    [deps],
  );

  useEffect(() => afterFirstPaint(() => keepCaptchaReady(deps)), [deps, s.user]);

  const open = (which: Opener, from: () => HTMLElement | null) => {
    returnFocus.current = from;
    deps.store.set(openScreen(which));
  };
  const fromSettings = () => settingsButtonRef.current;

  const actions: AuthActions = {
    update: (patch) => deps.store.setAuth(patch),
    submit: () => void account.submitSignIn(deps),
    changeTab: (tab) => account.changeTab(deps, tab),
    changeMode: (mode) => account.changeMode(deps, mode),
    requestReset: () => void account.requestReset(deps),
    resend: (address) => void account.resendVerificationEmail(deps, address),
    copyAccountId: () => void account.copyAccountId(deps),
    continueAfterReveal: () => deps.store.setAuth({ revealedAccountId: '', copied: false, error: '' }),
  };

  const banner = bannerShown(s) ? (
    <RestoreBanner restorePending={s.restorePending} onRestore={() => void checkStaleKillSwitch(deps)} inert={backgroundInert(s)} />
  ) : null;

  if (s.restoring && s.user === null) {
    return (
      <main className="app auth-screen" aria-label="TesmoraVPN">
        {banner}
        <div className="app-loading" role="status">
          <span className="app-loading-mark" aria-hidden="true" />
          Opening TesmoraVPN…
        </div>
      </main>
    );
  }

  if (accountScreensShown(s)) {
    return (
      <main className="app auth-screen" aria-label="Sign in or create an account">
        {banner}
        <AuthScreens auth={s.auth} actions={actions} />
      </main>
    );
  }

  const user = s.user;
  const screen = mainScreen(s);
  const connecting = s.connecting || s.reconnecting;
  const rows = shieldRows(s.shieldFlags, s.shieldCounts);
  const dnsBlockedThisSession =
    s.dnsBlockedLatest === null || s.dnsBlockedBaseline === null ? null : Math.max(0, s.dnsBlockedLatest - s.dnsBlockedBaseline);
  return (
    <div className="app app-dashboard">
      {banner}
      {headerShown(s) && (
        <Header
          drawerOpen={s.drawerOpen}
          onOpenHelp={() => open('help', () => helpButtonRef.current)}
          onToggleDrawer={() => deps.store.set({ drawerOpen: !s.drawerOpen })}
          settingsButtonRef={settingsButtonRef}
          helpButtonRef={helpButtonRef}
          inert={backgroundInert(s)}
        />
      )}
      <main ref={mainRef} className="blueprint-main" aria-label={SCREEN_NAME[screen]} inert={backgroundInert(s)}>
        {screen === 'account' && user ? (
          <AccountScreen
            email={'email' in user ? user.email : ''}
            accountId={user.account_id}
            deletingAccount={s.deletingAccount}
            deleteError={s.deleteError}
            onDeleteAccount={(password) => void account.deleteFromAccountScreen(deps, password)}
            onBack={() => deps.store.set({ accountOpen: false, deleteError: '' })}
          />
        ) : screen === 'networkMap' ? (
          <NetworkMapView
            connected={s.connected}
            connecting={connecting}
            onBack={() => deps.store.set({ networkMapOpen: false })}
          />
        ) : screen === 'help' ? (
          <HelpScreen
            connected={s.connected}
            connecting={connecting}
            handshakeEpochSec={s.handshakeEpochSec}
            transport={s.transport}
            endpoint={s.endpoint}
            lastError={s.lastError}
            onBack={() => deps.store.set({ helpOpen: false })}
            services={helpServices}
          />
        ) : screen === 'shield' ? (
          <ShieldScreen
            flags={s.shieldFlags}
            noticePrefs={s.noticePrefs}
            rows={rows}
            connected={s.connected}
            error={s.shieldError}
            onChange={(flags) => void changeShieldFlags(deps, shield, flags)}
            onNoticeChange={(prefs) => changeNoticePrefs(deps, prefs)}
            onBack={() => deps.store.set({ shieldOpen: false })}
          />
        ) : screen === 'stealthSettings' ? (
          <StealthScreen
            choice={s.transportChoice}
            showReconnectBanner={reconnectBannerShown(s)}
            onChange={(choice) => chooseTransport(deps, choice)}
            onBack={() => deps.store.set({ stealthSettingsOpen: false })}
          />
        ) : screen === 'splitTunnel' ? (
          <SplitTunnelScreen
            excludeLan={s.excludeLan}
            showReconnectBanner={reconnectBannerShown(s)}
            onExcludeLanChange={(on) => setExcludeLan(deps, on)}
            onBack={() => deps.store.set({ splitTunnelOpen: false })}
          />
        ) : (
          <Home
            connected={s.connected}
            connecting={connecting}
            transport={s.transport}
            blocked={shownCard(s)}
            blockedByFailure={s.blockedAfterFailure && !s.blocked.visible}
            onSwitchToStealth={() => void onSwitchToStealth(deps)}
            onDismissBlocked={() => onDismissBlocked(deps)}
            statsShown={s.statsShown}
            liveValues={<StoreLiveValues store={deps.store} />}
            dnsBlockedThisSession={dnsBlockedThisSession}
            dnsGateway={s.dnsGateway}
            shieldRows={rows}
            shieldBanner={s.shieldBanner}
            onOpenShield={() => open('shield', () => mainRef.current?.querySelector<HTMLElement>('.live-stats-shield-banner') ?? null)}
            statusMsg={shownStatusText(s.statusMsg, bannerShown(s))}
            statusSticky={statusShownSticky(s.statusMsg, s.statusSticky)}
            onConnect={() => void onConnect(deps)}
            onDisconnect={() => void onDisconnect(deps)}
            onDismissStatus={() => dismissStatus(deps.store)}
            restorePending={s.restorePending}
            repairStalled={s.repairStalled}
            networkGone={s.networkGone}
            settingsWaiting={reconnectToApplyShown(s)}
            onReconnectToApply={() => void onReconnectToApply(deps)}
          />
        )}
      </main>
      <SettingsDrawer
        open={s.drawerOpen}
        onClose={() => deps.store.set({ drawerOpen: false })}
        returnFocusRef={settingsButtonRef}
        linuxDesktop={deps.linuxDesktop}
        openAccount={() => open('account', fromSettings)}
        openNetworkMap={() => open('networkMap', fromSettings)}
        openHelp={() => open('help', fromSettings)}
        openStealthSettings={() => open('stealthSettings', fromSettings)}
        openShield={() => open('shield', fromSettings)}
        openSplitTunnel={() => open('splitTunnel', fromSettings)}
        onSignOutEverywhere={() => account.requestSignOutEverywhere(deps)}
        onRequestSignOut={() => account.requestSignOut(deps)}
        transportChoice={s.transportChoice}
        shieldFlags={s.shieldFlags}
        excludeLan={s.excludeLan}
      />
      {s.signOutConfirmOpen && (
        <SignOutDialog
          onConfirm={() => signOut(deps)}
          onCancel={() => deps.store.set({ signOutConfirmOpen: false })}
          returnFocusRef={settingsButtonRef}
        />
      )}
      {s.signOutEverywhereConfirmOpen && (
        <SignOutEverywhereDialog
          onConfirm={() => void account.signOutEverywhere(deps)}
          onCancel={() => deps.store.set({ signOutEverywhereConfirmOpen: false })}
          returnFocusRef={settingsButtonRef}
        />
      )}
    </div>
  );
}

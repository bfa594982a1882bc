// The root's operations: start-up, the stale kill-switch check, the two
// ways a session ends locally, and the visibility check. Plain functions
// over the store and the native bridge, so tests drive them without a DOM.

import { command, type LiveTunnel } from '../commands';
import { SESSION_EXPIRED_EVENT, checkSession, clearSession, loadTokens, readStoredUser } from '../api/session';
import { mountCaptchaFrame } from '../captcha/captcha';
import { pickReportEndpoint } from '../connection/reportEndpoint';
import { cancelReconnectTimer, type RootDeps, type WorkingValues } from '../state/deps';

/** liveTunnelOf answers the running tunnel the check reported, when its values are whole. */
function liveTunnelOf(value: unknown): LiveTunnel | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const texts = [v.peer_id, v.dns, v.endpoint].every((t) => typeof t === 'string');
  if (!texts || (v.peer_id as string).trim() === '' || (v.transport !== 'udp' && v.transport !== 'stealth')) return null;
  return v as unknown as LiveTunnel;
}

/**
 * adoptLiveTunnel shows a session an earlier run left up as this one's, as
 * a connect that just succeeded would: the native side already follows it.
 */
function adoptLiveTunnel(d: RootDeps, live: LiveTunnel): void {
  const w = d.work;
  w.connectionEpoch += 1;
  w.pendingPeerId = '';
  w.userStopped = false;
  w.retryIndex = 0;
  w.peerGoneLatch = false;
  d.store.set({
    transport: live.transport,
    settingsChanged: false,
    statusSticky: false,
    connected: true,
    connectionMode: 'wireguard',
    activePeerId: live.peer_id.trim(),
    statusMsg: '',
    wgStats: null,
    dnsBlockedLatest: null,
    dnsBlockedBaseline: null,
    dnsGateway: live.dns,
    endpoint: pickReportEndpoint(live.endpoint, '', '', live.transport),
  });
}

/**
 * checkStaleKillSwitch asks the native side to clear a kill switch left
 * behind and shows the banner if it stays; this user's tunnel still
 * running is no leftover but the session, taken over.
 */
export async function checkStaleKillSwitch(d: RootDeps): Promise<void> {
  const s = d.store.get();
  if (!d.linuxDesktop || s.connected || s.connecting) return;
  d.store.set({ restorePending: true });
  try {
    const status: { blocked?: unknown; cleared?: unknown; live?: unknown } | null = await command('clear_stale_kill_switch');
    const now = d.store.get();
    if (!now.connected && !now.connecting) {
      const live = liveTunnelOf(status?.live);
      // The session's calls to the service need the user's tokens: without
      // a user yet, the tunnel is asked about again once one is signed in.
      if (live !== null && now.user === null) {
        d.work.liveTunnelAwaitsUser = true;
        d.store.set({ killSwitchBlocked: false });
      } else if (live !== null) adoptLiveTunnel(d, live);
      else d.store.set({ killSwitchBlocked: status?.blocked === true && status?.cleared !== true });
    }
  } catch {
    // the banner stays as it was
  } finally {
    d.store.set({ restorePending: false });
  }
}

function cancelReconnect(w: WorkingValues): void {
  w.userStopped = true;
  w.stopCount += 1;
  cancelReconnectTimer(w);
}

export const TEXT_SESSION_EXPIRED = 'Your session expired. Sign in again.';

/** onSessionExpired leaves the signed-in screens after the session was lost, keeping the e-mail address for the next sign-in. */
export function onSessionExpired(d: RootDeps): void {
  const user = d.store.get().user;
  if (user !== null) {
    const email = 'email' in user ? user.email : '';
    d.store.setAuth({ notice: TEXT_SESSION_EXPIRED, error: '', email, password: '', tab: 'signin', mode: email ? 'email' : 'accountId' });
  }
  d.store.set({
    accountOpen: false,
    stealthSettingsOpen: false,
    splitTunnelOpen: false,
    shieldOpen: false,
    drawerOpen: false,
  });
  cancelReconnect(d.work);
  endSessionWords(d);
  const s = d.store.get();
  if (s.connected || s.connecting) d.startDisconnect();
  clearSession().catch(() => undefined);
  d.store.set({ user: null });
}

/**
 * endSessionWords: what Home said to the session that ends goes with it,
 * so the next sign-in starts clean. Set after this, the disconnect's own
 * warning (a kill switch that may still hold) still reaches the next one.
 */
function endSessionWords(d: RootDeps): void {
  d.store.set({ statusMsg: '', statusSticky: false, blockedAfterFailure: false, blockedDismissed: false });
}

/** signOut is the sign-out from this device. */
export function signOut(d: RootDeps): void {
  d.work.signOutGeneration += 1;
  d.store.set({ accountOpen: false, stealthSettingsOpen: false, splitTunnelOpen: false, shieldOpen: false, helpOpen: false });
  cancelReconnect(d.work);
  endSessionWords(d);
  const s = d.store.get();
  if (s.connected || s.connecting) d.startDisconnect();
  d.store.set({ user: null, signOutConfirmOpen: false });
  // Back to Sign in, where nothing creates an account: the tab the person
  // signed up on would put "Create anonymous account" under the button that
  // confirmed the sign-out, and a double click would make a new account.
  // What the screens said to the signed-in person ends with the session.
  d.store.setAuth({ revealedAccountId: '', tab: 'signin', copied: false, error: '', notice: '' });
  clearSession().catch(() => undefined);
}

export const KEYRING_WAIT_MS = 5_000;
export const TEXT_KEYRING_SLOW = 'Your saved sign-in could not be read from the system keyring. Sign in again.';

/**
 * restoreUser runs the start-up token step and shows the stored user unless
 * a sign-out came first. While the keyring is asked the window shows that
 * it is opening; a keyring that does not answer in time leads to the
 * sign-in screen with a note, and its late answer is not waited for.
 */
export async function restoreUser(d: RootDeps): Promise<void> {
  const generation = d.work.signOutGeneration;
  const stored = readStoredUser();
  let gaveUp = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  if (stored !== null) {
    d.store.set({ restoring: true });
    timer = setTimeout(() => {
      gaveUp = true;
      if (!d.work.alive || !d.store.get().restoring) return;
      d.store.set({ restoring: false });
      if (d.store.get().user === null) d.store.setAuth({ notice: TEXT_KEYRING_SLOW, email: 'email' in stored ? stored.email : '' });
    }, KEYRING_WAIT_MS);
  }
  try {
    await loadTokens();
  } catch {
    // A keyring that answers with an error (locked, or listing the entry
    // without returning it) leaves the stored sign-in where it is, and says
    // why the person is asked to sign in.
    if (!gaveUp && stored !== null && d.work.alive && d.work.signOutGeneration === generation && d.store.get().user === null)
      d.store.setAuth({ notice: TEXT_KEYRING_SLOW, email: 'email' in stored ? stored.email : '' });
    return;
  } finally {
    if (timer !== null) clearTimeout(timer);
    if (!gaveUp && d.store.get().restoring) d.store.set({ restoring: false });
  }
  if (gaveUp || !d.work.alive || d.work.signOutGeneration !== generation) return;
  // A sign-in that finished meanwhile keeps its own user.
  if (d.store.get().user === null) d.store.set({ user: readStoredUser() });
}

/** startUp runs the start-up steps without waiting for one another; answers the listeners' removal. */
export function startUp(d: RootDeps): () => void {
  void restoreUser(d);
  if (d.linuxDesktop) {
    command('recovery_close', { releaseLock: false }).catch(() => undefined);
    void checkStaleKillSwitch(d);
  }
  const expired = () => onSessionExpired(d);
  const visibility = () => {
    if (document.visibilityState !== 'visible' || d.store.get().user === null) return;
    void checkSession().then((ok) => {
      if (!ok) onSessionExpired(d);
    });
  };
  const signedIn = () => {
    if (!d.work.liveTunnelAwaitsUser || d.store.get().user === null) return;
    d.work.liveTunnelAwaitsUser = false;
    void checkStaleKillSwitch(d);
  };
  const unsubscribe = d.store.subscribe(signedIn);
  const online = () => d.store.set({ online: true });
  const offline = () => d.store.set({ online: false });
  window.addEventListener(SESSION_EXPIRED_EVENT, expired);
  document.addEventListener('visibilitychange', visibility);
  window.addEventListener('online', online);
  window.addEventListener('offline', offline);
  return () => {
    d.work.alive = false;
    unsubscribe();
    window.removeEventListener(SESSION_EXPIRED_EVENT, expired);
    document.removeEventListener('visibilitychange', visibility);
    window.removeEventListener('online', online);
    window.removeEventListener('offline', offline);
  };
}

/** keepCaptchaReady makes the hidden captcha frame present whenever no user is signed in. */
export function keepCaptchaReady(d: RootDeps): void {
  if (d.store.get().user === null) mountCaptchaFrame();
}

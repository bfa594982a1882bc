import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { ApiError, SessionExpiredError, WordedError } from '../api/errors';
import { AccountAlreadyExistsError, VerificationRequiredError } from '../api/account';
import { SESSION_EXPIRED_EVENT, resetSessionForTests } from '../api/session';
import { fakeSecretStore } from '../testing/fakes';
import * as ops from './accountOps';
import { KEYRING_WAIT_MS, TEXT_KEYRING_SLOW, TEXT_SESSION_EXPIRED, checkStaleKillSwitch, restoreUser, signOut, startUp, onSessionExpired } from './operations';
import { normalizeAccountId } from '../api/account';
import { accountScreensShown, bannerShown, headerShown, initialRootState, linuxDesktop, mainScreen, openScreen } from '../state/rootState';
import { createRootStore } from '../state/store';
import { fakeRoot } from '../testing/fakeRoot';

function fakeApi() {
  return {
    signInWithEmail: vi.fn(),
    signUpWithEmail: vi.fn(),
    signInWithAccountId: vi.fn(),
    createAnonymousAccount: vi.fn(),
    requestPasswordReset: vi.fn(),
    resendVerification: vi.fn(),
    deleteAccount: vi.fn(),
    logoutEverywhere: vi.fn(async () => undefined),
  };
}

function accountDeps() {
  const root = fakeRoot();
  const api = fakeApi();
  const captcha = vi.fn(async () => 'captcha-token');
  const d = { ...root, api: api as never, captcha, writeClipboard: vi.fn(async () => undefined) };
  return { d, api, captcha };
}

beforeEach(() => {
  localStorage.clear();
  resetSessionForTests();
  fakeSecretStore();
});
afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
});

describe('state', () => {
  test('linuxDesktop', () => {
    expect(linuxDesktop('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15')).toBe(true);
    expect(linuxDesktop('Mozilla/5.0 (Linux; Android 14) AppleWebKit')).toBe(false);
  });

  test('settings read when the root is created', () => {
    localStorage.setItem('tesmora_stealth_mode', '1');
    localStorage.setItem('tesmora_exclude_lan', '1');
    localStorage.setItem('tesmora_last_error', 'none');
    const s = initialRootState(undefined);
    expect([s.transportChoice, s.excludeLan, s.lastError, s.online]).toEqual(['stealth', true, '', true]);
  });

  test('openers set their flag, clear the others of their row and close the drawer', () => {
    const s = { ...initialRootState(true), drawerOpen: true, networkMapOpen: true, helpOpen: true };
    const afterAccount = { ...s, ...openScreen('account') };
    expect(afterAccount).toMatchObject({ accountOpen: true, helpOpen: false, drawerOpen: false, networkMapOpen: true });
    expect(mainScreen(afterAccount)).toBe('account');
    const afterHelp = { ...afterAccount, ...openScreen('help') };
    expect(afterHelp).toMatchObject({ helpOpen: true, accountOpen: false, networkMapOpen: false });
    expect(headerShown(afterHelp)).toBe(false);
    expect(headerShown({ ...afterHelp, helpOpen: false })).toBe(true);
  });

  test('the banner hides while connected or connecting; the reveal keeps the account screens', () => {
    const s = { ...initialRootState(true), killSwitchBlocked: true };
    expect(bannerShown(s)).toBe(true);
    expect(bannerShown({ ...s, connecting: true })).toBe(false);
    const signedIn = { ...s, user: { account_id: 'A', is_anonymous: true as const } };
    expect(accountScreensShown(signedIn)).toBe(false);
    expect(accountScreensShown({ ...signedIn, auth: { ...signedIn.auth, revealedAccountId: 'A' } })).toBe(true);
  });

  test('connected clears the kill-switch banner flag, even when it was already set', () => {
    const store = createRootStore({ ...initialRootState(true), connected: true, killSwitchBlocked: true });
    store.set({ connected: true });
    expect(store.get().killSwitchBlocked).toBe(false);
  });

  test('a set that changes nothing keeps the state and wakes no listener; a change does', () => {
    const store = createRootStore(initialRootState(true));
    const heard = vi.fn();
    store.subscribe(heard);
    const before = store.get();
    store.set({ connected: false, statusMsg: '' });
    store.set(() => ({ wgStats: null }));
    expect(store.get()).toBe(before);
    expect(heard).not.toHaveBeenCalled();
    store.set({ connected: false, statusMsg: 'x' });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(store.get()).toMatchObject({ connected: false, statusMsg: 'x' });
  });
});

describe('start-up and the stale kill switch', () => {
  function bridge(status: unknown, calls: string[] = []) {
    setBridge({
      async invoke(cmd) {
        calls.push(cmd);
        if (cmd === 'clear_stale_kill_switch') {
          if (status instanceof Error) throw status;
          return status;
        }
        if (cmd === 'recovery_close') throw 'not installed';
        if (cmd === 'secure_credential_get') return cmd ? 'tok' : null;
        return null;
      },
    });
    return calls;
  }

  test('start-up restores the user, closes a leftover exception, then checks the kill switch', async () => {
    localStorage.setItem('tesmora_user', '{"account_id":"A","is_anonymous":true}');
    const calls = bridge({ blocked: true, cleared: false });
    const d = fakeRoot();
    const stop = startUp(d);
    await vi.waitFor(() => expect(d.store.get().user).toEqual({ account_id: 'A', is_anonymous: true }), { timeout: 5_000 });
    expect(calls.indexOf('recovery_close')).toBeLessThan(calls.indexOf('clear_stale_kill_switch'));
    await vi.waitFor(() => expect(d.store.get().killSwitchBlocked).toBe(true), { timeout: 5_000 });
    expect(d.store.get().restorePending).toBe(false);
    stop();
  });

  test('a failing secret store starts signed out; a sign-out during the token step wins', async () => {
    localStorage.setItem('tesmora_user', '{"account_id":"A","is_anonymous":true}');
    const store = fakeSecretStore();
    store.fail.get = true;
    const d = fakeRoot();
    const stop = startUp(d);
    await new Promise((r) => setTimeout(r, 0));
    expect(d.store.get().user).toBeNull();
    stop();

    fakeSecretStore({ access_token: 'a', refresh_token: 'r' });
    const d2 = fakeRoot();
    const stop2 = startUp(d2);
    signOut(d2);
    await new Promise((r) => setTimeout(r, 0));
    expect(d2.store.get().user).toBeNull();
    stop2();
  });

  test.each([
    ['cleared', { blocked: true, cleared: true }, false],
    ['still blocked', { blocked: true, cleared: false }, true],
    ['not blocked', { blocked: false, cleared: false }, false],
  ])('the check: %s', async (_n, status, shown) => {
    bridge(status);
    const d = fakeRoot();
    await checkStaleKillSwitch(d);
    expect(d.store.get().killSwitchBlocked).toBe(shown);
  });

  test('a live tunnel of this user is taken over as the session once a user is signed in, with no banner', async () => {
    localStorage.clear();
    const live = { peer_id: ' peer-7 ', transport: 'stealth', dns: '10.0.0.1', endpoint: 'stealth.example.net:443' };
    const calls = bridge({ blocked: false, cleared: false, live });
    const d = fakeRoot();
    d.work.userStopped = true;
    d.store.set({ killSwitchBlocked: true });
    const stop = startUp(d);
    const checks = () => calls.filter((c) => c === 'clear_stale_kill_switch').length;
    await vi.waitFor(() => expect(checks() === 1 && !d.store.get().restorePending).toBe(true), { timeout: 5_000 });
    // Nobody signed in yet: the session's calls to the service would have no tokens.
    expect(d.store.get()).toMatchObject({ connected: false, activePeerId: '', killSwitchBlocked: false });

    d.store.set({ user: { account_id: 'A', is_anonymous: true } });
    await vi.waitFor(() => expect(d.store.get().connected).toBe(true), { timeout: 5_000 });
    expect(checks()).toBe(2);
    expect(d.store.get()).toMatchObject({
      connectionMode: 'wireguard',
      transport: 'stealth',
      activePeerId: 'peer-7',
      dnsGateway: '10.0.0.1',
      endpoint: 'stealth.example.net:443',
      killSwitchBlocked: false,
    });
    expect(bannerShown(d.store.get())).toBe(false);
    expect(d.work.userStopped).toBe(false);
    stop();
  });

  test('a malformed live tunnel is not taken over', async () => {
    const live = { peer_id: 'peer-7', transport: 'carrier pigeon', dns: '10.0.0.1', endpoint: 'x:1' };
    bridge({ blocked: true, cleared: false, live });
    const d = fakeRoot();
    d.store.set({ user: { account_id: 'A', is_anonymous: true } });
    await checkStaleKillSwitch(d);
    expect(d.store.get()).toMatchObject({ connected: false, activePeerId: '', killSwitchBlocked: true });
  });

  test('an answer that comes after a connect began is dropped; a failure changes nothing', async () => {
    let answer!: (v: unknown) => void;
    setBridge({ invoke: () => new Promise((r) => (answer = r)) });
    const d = fakeRoot();
    const p = checkStaleKillSwitch(d);
    expect(d.store.get().restorePending).toBe(true);
    d.store.set({ connecting: true });
    answer({ blocked: true, cleared: false });
    await p;
    expect(d.store.get()).toMatchObject({ killSwitchBlocked: false, restorePending: false });

    bridge(new Error('pkexec dismissed'));
    const d2 = fakeRoot();
    d2.store.set({ killSwitchBlocked: true });
    await checkStaleKillSwitch(d2);
    expect(d2.store.get()).toMatchObject({ killSwitchBlocked: true, restorePending: false });
  });

  test('the session-expired event signs out and disconnects a running session', async () => {
    bridge({ blocked: false, cleared: false });
    const d = fakeRoot();
    const stop = startUp(d);
    d.store.set({ user: { account_id: 'A', is_anonymous: true }, connected: true, shieldOpen: true, helpOpen: true });
    window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT));
    expect(d.store.get()).toMatchObject({ user: null, shieldOpen: false, helpOpen: true });
    expect(d.disconnects).toBe(1);
    expect(d.work.userStopped).toBe(true);
    stop();
  });
});

describe('sign-out', () => {
  test('while connecting: disconnect starts, the account screens show, Help closes, the map stays', () => {
    const d = fakeRoot();
    d.store.set({ user: { email: 'a@b', account_id: '' }, connecting: true, helpOpen: true, networkMapOpen: true, signOutConfirmOpen: true });
    d.store.setAuth({ tab: 'signup', mode: 'accountId' });
    signOut(d);
    expect(d.store.get()).toMatchObject({ user: null, helpOpen: false, networkMapOpen: true, signOutConfirmOpen: false });
    // On Sign in (nothing there creates an account), the way of signing in kept.
    expect(d.store.get().auth).toMatchObject({ tab: 'signin', mode: 'accountId' });
    expect(d.disconnects).toBe(1);
    expect(d.work.signOutGeneration).toBe(1);
  });

  test.each([
    ['sign-out', (d: ReturnType<typeof fakeRoot>) => signOut(d)],
    ['a session the service ended', (d: ReturnType<typeof fakeRoot>) => onSessionExpired(d)],
  ])('%s: what Home said goes with the session, so the next sign-in starts clean', (_n, end) => {
    const d = fakeRoot();
    d.store.set({
      user: { email: 'a@b', account_id: '' },
      statusMsg: "TesmoraVPN's server didn't respond in time. Check your internet connection and try again.",
      statusSticky: true,
      blockedAfterFailure: true,
      blockedDismissed: true,
    });
    end(d);
    expect(d.store.get()).toMatchObject({ user: null, statusMsg: '', statusSticky: false, blockedAfterFailure: false, blockedDismissed: false });
  });

  test('onSessionExpired keeps Help and the map open', () => {
    const d = fakeRoot();
    d.store.set({ user: { email: 'a@b', account_id: '' }, helpOpen: true, accountOpen: true });
    onSessionExpired(d);
    expect(d.store.get()).toMatchObject({ user: null, helpOpen: true, accountOpen: false });
    expect(d.disconnects).toBe(0);
  });

  test('requestSignOut asks first only while connected or connecting', () => {
    const d = fakeRoot();
    d.store.set({ user: { email: 'a@b', account_id: '' }, connected: true, drawerOpen: true });
    ops.requestSignOut(d);
    expect(d.store.get()).toMatchObject({ signOutConfirmOpen: true, drawerOpen: false, user: { email: 'a@b' } });
    d.store.set({ connected: false, signOutConfirmOpen: false });
    ops.requestSignOut(d);
    expect(d.store.get().user).toBeNull();
  });

  test('sign out everywhere signs this device out even when the service is unreachable', async () => {
    const { d, api } = accountDeps();
    api.logoutEverywhere.mockRejectedValue(new Error('os error 101'));
    d.store.set({ user: { email: 'a@b', account_id: '' }, drawerOpen: true });
    await ops.signOutEverywhere(d);
    expect(d.store.get()).toMatchObject({ user: null, drawerOpen: false });
  });
});

describe('the sign-in form', () => {
  const user = { email: 'a@b.example', account_id: 'A' };

  test('e-mail sign-in retries once with a captcha when the service asks for it', async () => {
    const { d, api, captcha } = accountDeps();
    api.signInWithEmail.mockRejectedValueOnce(new ApiError('Security check required.', 403)).mockResolvedValueOnce(user);
    d.store.setAuth({ email: 'a@b.example', password: 'Password123' });
    await ops.submitSignIn(d);
    expect(api.signInWithEmail.mock.calls).toEqual([
      ['a@b.example', 'Password123', ''],
      ['a@b.example', 'Password123', 'captcha-token'],
    ]);
    expect(captcha).toHaveBeenCalledTimes(1);
    expect(d.store.get().user).toEqual(user);
    expect(d.store.get().auth).toMatchObject({ email: '', password: '', busy: false });
  });

  test('a second refusal is shown; there is no third try', async () => {
    const { d, api } = accountDeps();
    api.signInWithAccountId.mockRejectedValue(new ApiError('Security check required.', 403));
    d.store.setAuth({ mode: 'accountId', accountId: 'X' });
    await ops.submitSignIn(d);
    expect(api.signInWithAccountId).toHaveBeenCalledTimes(2);
    expect(d.store.get().auth.error).toBe('Security check required.');
    expect(d.store.get().auth.accountId).toBe('X');
  });

  test.each([
    ['sign-up, e-mail: opens the verification view', 'signup', 'email', { pendingVerification: 'n@b.example', error: '' }],
    ['sign-in, e-mail: the resend button', 'signin', 'email', { pendingVerification: null, resendEmail: 'n@b.example', error: 'Check n@b.example for a verification link. Verify it before signing in.' }],
  ] as const)('verification required on %s', async (_n, tab, mode, want) => {
    const { d, api } = accountDeps();
    api.signUpWithEmail.mockRejectedValue(new VerificationRequiredError('n@b.example'));
    api.signInWithEmail.mockRejectedValue(new VerificationRequiredError('n@b.example'));
    d.store.setAuth({ tab, mode, email: 'n@b.example', password: 'Password123', confirmPassword: 'Password123' });
    await ops.submitSignIn(d);
    expect(d.store.get().auth).toMatchObject(want);
  });

  test('sign-up checks the password rules before anything is sent', async () => {
    const { d, api, captcha } = accountDeps();
    d.store.setAuth({ tab: 'signup', email: 'n@b.example', password: 'Password123', confirmPassword: 'Password124' });
    await ops.submitSignIn(d);
    expect(d.store.get().auth).toMatchObject({ error: '', fieldErrors: { confirm: 'Passwords do not match.' } });
    expect(api.signUpWithEmail).not.toHaveBeenCalled();
    expect(captcha).not.toHaveBeenCalled();
  });

  test.each<[string, string, string, Record<string, string>]>([
    ['every rule broken at once, each beside its field', 'short', '', {
      password: 'Password must be at least 10 characters and include an uppercase letter and a number.',
      confirm: 'Confirm your password.',
    }],
    ['one rule', 'lowercase123', 'lowercase123', { password: 'Password must include an uppercase letter.' }],
    ['long enough, two rules', 'abcdefghijk', 'abcdefghijk', { password: 'Password must include an uppercase letter and a number.' }],
    ['only the confirmation', 'Password123', 'Password12', { confirm: 'Passwords do not match.' }],
  ])('sign-up problems: %s', async (_name, password, confirmPassword, fieldErrors) => {
    const { d, api } = accountDeps();
    d.store.setAuth({ tab: 'signup', email: 'n@b.example', password, confirmPassword });
    await ops.submitSignIn(d);
    expect(d.store.get().auth.fieldErrors).toEqual(fieldErrors);
    expect(api.signUpWithEmail).not.toHaveBeenCalled();
    // A new attempt starts clean: the problems it no longer has are gone.
    d.store.setAuth({ password: 'Password123', confirmPassword: 'Password123' });
    api.signUpWithEmail.mockResolvedValue({ email: 'n@b.example', account_id: 'A-1' });
    await ops.submitSignIn(d);
    expect(d.store.get().auth.fieldErrors).toEqual({});
  });

  test('an existing address, a captcha failure and a blank Account ID show their texts', async () => {
    const { d, api, captcha } = accountDeps();
    api.signUpWithEmail.mockRejectedValue(new AccountAlreadyExistsError('n@b.example'));
    d.store.setAuth({ tab: 'signup', email: 'n@b.example', password: 'Password123', confirmPassword: 'Password123' });
    await ops.submitSignIn(d);
    expect(d.store.get().auth).toMatchObject({ error: 'An account with this email already exists.', resendEmail: 'n@b.example' });

    // The check words its own end: cancelled (Cancel or Escape) is told as such.
    captcha.mockRejectedValueOnce(new WordedError('Security check cancelled.'));
    await ops.submitSignIn(d);
    expect(d.store.get().auth.error).toBe('Security check cancelled.');

    api.signInWithAccountId.mockRejectedValue(new Error('Enter your account ID.'));
    ops.changeTab(d, 'signin');
    ops.changeMode(d, 'accountId');
    d.store.setAuth({ accountId: '   ' });
    await ops.submitSignIn(d);
    expect(d.store.get().auth.error).toBe('Something went wrong. Please try again.');
  });

  test('an anonymous account is revealed before the dashboard', async () => {
    const { d, api } = accountDeps();
    api.createAnonymousAccount.mockResolvedValue({ account_id: 'ANON-1', is_anonymous: true });
    d.store.setAuth({ tab: 'signup', mode: 'accountId' });
    await ops.submitSignIn(d);
    expect(api.createAnonymousAccount).toHaveBeenCalledWith('captcha-token');
    expect(d.store.get().user).toEqual({ account_id: 'ANON-1', is_anonymous: true });
    expect(accountScreensShown(d.store.get())).toBe(true);
    await ops.copyAccountId(d);
    expect(d.writeClipboard).toHaveBeenCalledWith('ANON-1');
    expect(d.store.get().auth.copied).toBe(true);
    d.store.setAuth({ revealedAccountId: '' });
    expect(accountScreensShown(d.store.get())).toBe(false);
  });

  test.each<[string, Array<'fail' | 'ok'>, (d: ReturnType<typeof accountDeps>['d']) => void, { error: string; copied: boolean }]>([
    ['a failed copy, then one that works', ['fail', 'ok'], () => undefined, { error: '', copied: true }],
    ['a copy that works, then one that fails', ['ok', 'fail'], () => undefined, { error: 'Could not copy to clipboard.', copied: false }],
    ['a failed copy, then a sign-out', ['fail'], (d) => signOut(d), { error: '', copied: false }],
  ])('a clipboard message lasts only as long as what it told of: %s', async (_name, copies, after, want) => {
    const { d } = accountDeps();
    d.store.set({ user: { account_id: 'ANON-1', is_anonymous: true } });
    d.store.setAuth({ revealedAccountId: 'ANON-1' });
    for (const c of copies) {
      vi.mocked(d.writeClipboard).mockImplementationOnce(c === 'fail' ? async () => Promise.reject(new Error('denied')) : async () => undefined);
      await ops.copyAccountId(d);
    }
    after(d);
    expect(d.store.get().auth).toMatchObject(want);
  });

  test('password reset: cool-down of 30 s counted down once a second', async () => {
    vi.useFakeTimers();
    const { d, api } = accountDeps();
    api.requestPasswordReset.mockResolvedValue(undefined);
    await ops.requestReset(d);
    expect(d.store.get().auth.error).toBe('Enter your email address.');
    d.store.setAuth({ email: 'a@b.example', error: '' });
    await ops.requestReset(d);
    expect(d.store.get().auth).toMatchObject({ resetSent: true, resetCooldown: 30, busy: false });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(d.store.get().auth.resetCooldown).toBe(29);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(d.store.get().auth.resetCooldown).toBe(0);
  });

  test('resend uses the view address, or the remembered one which it then forgets', async () => {
    const { d, api } = accountDeps();
    api.resendVerification.mockResolvedValue(undefined);
    await ops.resendVerificationEmail(d);
    expect(api.resendVerification).not.toHaveBeenCalled();
    d.store.setAuth({ resendEmail: 'r@b.example', error: 'x' });
    await ops.resendVerificationEmail(d);
    expect(d.store.get().auth).toMatchObject({ resendEmail: '', error: '', notice: 'A new verification link was sent to r@b.example.' });
  });
});

describe('account deletion', () => {
  test.each([
    ['an e-mail user confirms with the password', { email: 'a@b', account_id: 'A' }, ['pw', ''], 0],
    ['an anonymous user completes a captcha', { account_id: 'A', is_anonymous: true as const }, ['', 'captcha-token'], 1],
  ])('%s', async (_n, user, args, captchas) => {
    const { d, api, captcha } = accountDeps();
    api.deleteAccount.mockResolvedValue(undefined);
    localStorage.setItem('tesmora_last_error', 'boom');
    d.store.set({ user, accountOpen: true, lastError: 'boom' });
    await ops.deleteFromAccountScreen(d, 'pw');
    expect(api.deleteAccount).toHaveBeenCalledWith(...args);
    expect(captcha).toHaveBeenCalledTimes(captchas);
    expect(d.store.get()).toMatchObject({ user: null, accountOpen: false, lastError: '', deletingAccount: false });
    expect(localStorage.getItem('tesmora_last_error')).toBeNull();
  });

  test('a failure keeps the user and shows the mapped text', async () => {
    const { d, api } = accountDeps();
    api.deleteAccount.mockRejectedValue(new ApiError('Could not delete the account.', 200));
    d.store.set({ user: { email: 'a@b', account_id: 'A' } });
    await ops.deleteFromAccountScreen(d, 'pw');
    expect(d.store.get()).toMatchObject({ deleteError: 'Could not delete the account.', deletingAccount: false, user: { email: 'a@b' } });
    api.deleteAccount.mockRejectedValue(new SessionExpiredError());
    await ops.deleteFromAccountScreen(d, 'pw');
    expect(d.store.get().deleteError).toBe('Something went wrong. Please try again.');
  });
});

describe('account deletion while connected', () => {
  const CONNECTED = { user: { email: 'a@b', account_id: 'A' }, accountOpen: true, connected: true, connectionMode: 'wireguard', activePeerId: 'p1' };
  const lost = new TypeError('error sending request: connection timed out');
  test.each<{ name: string; reply: unknown; check?: 'stands' | 'gone' | 'unknown'; want: { user: boolean; notice?: string; deleteError?: string; home?: string } }>([
    { name: 'answered 204: signed out with the word that it was deleted', reply: undefined, want: { user: false, notice: ops.TEXT_ACCOUNT_DELETED } },
    { name: 'reply lost, the session no longer stands: deleted after all', reply: lost, check: 'gone', want: { user: false, notice: ops.TEXT_ACCOUNT_DELETED } },
    {
      name: 'reply lost, the session stands: not deleted, and said so',
      reply: lost,
      check: 'stands',
      want: { user: true, deleteError: ops.TEXT_DELETE_NOT_DONE, home: ops.TEXT_DISCONNECTED_FOR_DELETE },
    },
    { name: 'reply lost and the service silent to the question too: not known', reply: lost, check: 'unknown', want: { user: true, deleteError: ops.TEXT_DELETE_UNKNOWN } },
    {
      name: "the service's own refusal: not deleted, its words, no question asked",
      reply: new ApiError('Incorrect password.', 403),
      want: { user: true, deleteError: 'Incorrect password.', home: ops.TEXT_DISCONNECTED_FOR_DELETE },
    },
  ])('$name', async ({ reply, check, want }) => {
    const { d, api } = accountDeps();
    const order: string[] = [];
    const disconnect = vi.fn(async () => {
      order.push('disconnect');
      d.store.set({ connected: false, connectionMode: '', activePeerId: '' });
    });
    const sessionCheck = vi.fn(async () => (order.push('check'), check ?? 'stands'));
    api.deleteAccount.mockImplementation(async () => {
      order.push(d.store.get().connected ? 'delete through the tunnel' : 'delete');
      if (reply !== undefined) throw reply;
    });
    d.store.set(CONNECTED);
    await ops.deleteFromAccountScreen({ ...d, disconnect, sessionCheck }, 'pw');
    expect(order).toEqual(check ? ['disconnect', 'delete', 'check'] : ['disconnect', 'delete']);
    const s = d.store.get();
    expect({ user: s.user !== null, connected: s.connected, deletingAccount: s.deletingAccount }).toEqual({ user: want.user, connected: false, deletingAccount: false });
    if (want.notice) expect(s.auth).toMatchObject({ notice: want.notice, tab: 'signin' });
    if (want.deleteError) expect(s.deleteError).toBe(want.deleteError);
    if (want.home) expect(s.statusMsg).toBe(want.home);
  });

  test('an anonymous account: the security check comes before the tunnel goes, and a cancelled check leaves it up, said as cancelled', async () => {
    const { d, api, captcha } = accountDeps();
    const disconnect = vi.fn(async () => undefined);
    const sessionCheck = vi.fn(async () => 'stands' as const);
    captcha.mockRejectedValueOnce(new WordedError('Security check cancelled.'));
    d.store.set({ ...CONNECTED, user: { account_id: 'A', is_anonymous: true } });
    await ops.deleteFromAccountScreen({ ...d, disconnect, sessionCheck }, '');
    expect(disconnect).not.toHaveBeenCalled();
    expect(api.deleteAccount).not.toHaveBeenCalled();
    // Nothing was sent: nothing to ask the service about.
    expect(sessionCheck).not.toHaveBeenCalled();
    expect(d.store.get()).toMatchObject({ connected: true, deletingAccount: false, deleteError: 'Security check cancelled.' });
  });
});

describe('start-up and a lost session, as a newcomer meets them', () => {
  test('a keyring that does not answer: the opening state, then sign-in with a note and the address kept', async () => {
    vi.useFakeTimers();
    localStorage.setItem('tesmora_user', '{"email":"me@b.example","account_id":"A"}');
    setBridge({ invoke: () => new Promise(() => undefined) });
    const d = fakeRoot();
    void restoreUser(d);
    expect(d.store.get().restoring).toBe(true);
    await vi.advanceTimersByTimeAsync(KEYRING_WAIT_MS);
    expect(d.store.get()).toMatchObject({ restoring: false, user: null });
    expect(d.store.get().auth).toMatchObject({ notice: TEXT_KEYRING_SLOW, email: 'me@b.example' });
  });

  test('a keyring that answers with an error: sign-in with the same note, the stored sign-in kept', async () => {
    localStorage.setItem('tesmora_user', '{"email":"me@b.example","account_id":"A"}');
    setBridge({ invoke: () => Promise.reject(new Error('read secure credential: the keyring lists the entry but cannot return it')) });
    const d = fakeRoot();
    await restoreUser(d);
    expect(d.store.get()).toMatchObject({ restoring: false, user: null });
    expect(d.store.get().auth).toMatchObject({ notice: TEXT_KEYRING_SLOW, email: 'me@b.example' });
    expect(localStorage.getItem('tesmora_user')).not.toBeNull();
  });

  test('a session the service ends: "Your session expired. Sign in again." and the e-mail address kept', () => {
    const d = fakeRoot();
    d.store.set({ user: { email: 'me@b.example', account_id: 'A' } });
    onSessionExpired(d);
    expect(d.store.get().user).toBeNull();
    expect(d.store.get().auth).toMatchObject({ notice: TEXT_SESSION_EXPIRED, email: 'me@b.example', tab: 'signin', mode: 'email' });
  });

  test.each([
    ['1234-5678-9012-3456', '1234-5678-9012-3456'],
    ['1234567890123456', '1234-5678-9012-3456'],
    [' 1234 5678 9012 3456 ', '1234-5678-9012-3456'],
    ['12345', '12345'],
  ])('Account ID typed as %j is sent as %j', (typed, sent) => {
    expect(normalizeAccountId(typed)).toBe(sent);
  });

  test('signing out everywhere asks first', async () => {
    const { d, api } = accountDeps();
    d.store.set({ user: { account_id: 'A', is_anonymous: true }, drawerOpen: true });
    ops.requestSignOutEverywhere(d);
    expect(d.store.get()).toMatchObject({ signOutEverywhereConfirmOpen: true, drawerOpen: false });
    expect(api.logoutEverywhere).not.toHaveBeenCalled();
    await ops.signOutEverywhere(d);
    expect(api.logoutEverywhere).toHaveBeenCalledTimes(1);
    expect(d.store.get()).toMatchObject({ user: null, signOutEverywhereConfirmOpen: false });
  });
});

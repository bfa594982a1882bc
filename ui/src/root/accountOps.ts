// What the sign-in screens and the Account screen do: form submission with
// the one captcha retry, password reset with its cool-down, verification
// e-mails, tabs and modes, the Account ID copy, account deletion and the
// two sign-out entries.

import * as account from '../api/account';
import { AccountAlreadyExistsError, VerificationRequiredError } from '../api/account';
import { ApiError, RenewalFailedError, SessionExpiredError, friendlyError, failureText } from '../api/errors';
import { refreshSession } from '../api/session';
import { onDisconnect } from '../connection/attempt';
import { setStatusText } from '../connection/status';
import { signUpProblems } from '../screens/authForm';
import type { StoredUser } from '../api/session';
import { getCaptchaToken } from '../captcha/captcha';
import type { RootDeps } from '../state/deps';
import { signOut } from './operations';

/** What the service says of the session after a deletion's reply was lost. */
export type SessionCheck = 'stands' | 'gone' | 'unknown';

export interface AccountDeps extends RootDeps {
  api: typeof account;
  captcha: () => Promise<string>;
  writeClipboard: (text: string) => Promise<void>;
  /** Ends the running session as Disconnect does (default: the connection's own Disconnect). */
  disconnect?: () => Promise<void>;
  /** Asks the service whether the session still stands (default: one renewal of it). */
  sessionCheck?: () => Promise<SessionCheck>;
}

/** askSession renews the session once: refused means it no longer stands. */
async function askSession(): Promise<SessionCheck> {
  const outcome = await refreshSession().catch(() => 'offline' as const);
  return outcome === 'ok' ? 'stands' : outcome === 'rejected' ? 'gone' : 'unknown';
}

export function defaultAccountDeps(root: RootDeps): AccountDeps {
  return {
    ...root,
    api: account,
    captcha: () => getCaptchaToken(),
    writeClipboard: (text) => navigator.clipboard.writeText(text),
  };
}

export const RESET_COOLDOWN_S = 30;

const needsCaptcha = (err: unknown) => failureText(err).toLowerCase().includes('security check required');

// Sends once without a token; asks for one and retries once when the
// service wants a security check.
async function withCaptchaRetry<T>(d: AccountDeps, call: (token: string) => Promise<T>): Promise<T> {
  try {
    return await call('');
  } catch (err) {
    if (!needsCaptcha(err)) throw err;
    return call(await d.captcha());
  }
}

/** submitSignIn runs the sign-in form's submit for the current tab and mode. */
export async function submitSignIn(d: AccountDeps): Promise<void> {
  const a = d.store.get().auth;
  d.store.setAuth({ error: '', fieldErrors: {}, notice: '', resendEmail: '' });
  if (a.tab === 'signup' && a.mode === 'email') {
    // Every broken rule at once, each beside its field: one at a time, far
    // from the field, made the person guess and resubmit.
    const problems = signUpProblems(a.password, a.confirmPassword);
    if (Object.keys(problems).length > 0) {
      d.store.setAuth({ fieldErrors: problems });
      return;
    }
  }
  d.store.setAuth({ busy: true });
  try {
    let user: StoredUser;
    if (a.mode === 'accountId' && a.tab === 'signin') {
      user = await withCaptchaRetry(d, (t) => d.api.signInWithAccountId(a.accountId, t));
      d.store.setAuth({ accountId: '' });
    } else if (a.mode === 'accountId') {
      user = await d.api.createAnonymousAccount(await d.captcha());
      d.store.setAuth({ revealedAccountId: user.account_id, copied: false });
    } else if (a.tab === 'signin') {
      user = await withCaptchaRetry(d, (t) => d.api.signInWithEmail(a.email, a.password, t));
      d.store.setAuth({ email: '', password: '' });
    } else {
      user = await d.api.signUpWithEmail(a.email, a.password, await d.captcha());
      d.store.setAuth({ email: '', password: '', confirmPassword: '' });
    }
    d.store.set({ user });
  } catch (err) {
    if (err instanceof VerificationRequiredError) {
      if (a.tab === 'signup' && a.mode === 'email') d.store.setAuth({ pendingVerification: err.email, error: '' });
      else d.store.setAuth({ resendEmail: err.email, error: err.message });
    } else if (err instanceof AccountAlreadyExistsError) {
      d.store.setAuth({ resendEmail: err.email, error: err.message });
    } else {
      d.store.setAuth({ error: friendlyError(err) });
    }
  } finally {
    d.store.setAuth({ busy: false });
  }
}

let cooldownTimer: ReturnType<typeof setInterval> | null = null;

/** requestReset sends a reset link and starts the cool-down. */
export async function requestReset(d: AccountDeps): Promise<void> {
  const email = d.store.get().auth.email;
  if (email.trim() === '') {
    d.store.setAuth({ error: 'Enter your email address.' });
    return;
  }
  d.store.setAuth({ busy: true, error: '' });
  try {
    await d.api.requestPasswordReset(email);
    d.store.setAuth({ resetSent: true, resetCooldown: RESET_COOLDOWN_S });
    if (cooldownTimer !== null) clearInterval(cooldownTimer);
    cooldownTimer = setInterval(() => {
      const left = Math.max(0, d.store.get().auth.resetCooldown - 1);
      d.store.setAuth({ resetCooldown: left });
      if (left === 0 && cooldownTimer !== null) {
        clearInterval(cooldownTimer);
        cooldownTimer = null;
      }
    }, 1_000);
  } catch (err) {
    d.store.setAuth({ error: friendlyError(err) });
  } finally {
    d.store.setAuth({ busy: false });
  }
}

/** resendVerificationEmail sends a new verification link to the view's or the remembered address. */
export async function resendVerificationEmail(d: AccountDeps, fromView?: string): Promise<void> {
  const a = d.store.get().auth;
  const address = fromView || a.resendEmail;
  if (!address) return;
  d.store.setAuth({ resendBusy: true, notice: '' });
  try {
    await d.api.resendVerification(address);
    d.store.setAuth({
      error: '',
      ...(fromView ? {} : { resendEmail: '' }),
      notice: `A new verification link was sent to ${address}.`,
    });
  } catch (err) {
    d.store.setAuth({ error: friendlyError(err) });
  } finally {
    d.store.setAuth({ resendBusy: false });
  }
}

export function changeTab(d: RootDeps, tab: 'signin' | 'signup'): void {
  d.store.setAuth({
    tab,
    mode: 'email',
    error: '',
    fieldErrors: {},
    notice: '',
    resendEmail: '',
    pendingVerification: null,
    revealedAccountId: '',
    resetView: false,
  });
}

export function changeMode(d: RootDeps, mode: 'email' | 'accountId'): void {
  d.store.setAuth({ mode, error: '', fieldErrors: {}, notice: '', revealedAccountId: '' });
}

export const TEXT_COPY_FAILED = 'Could not copy to clipboard.';

export async function copyAccountId(d: AccountDeps): Promise<void> {
  try {
    await d.writeClipboard(d.store.get().auth.revealedAccountId);
    // A failure told before is over once a copy succeeds, and the other way round.
    d.store.setAuth({ copied: true, error: d.store.get().auth.error === TEXT_COPY_FAILED ? '' : d.store.get().auth.error });
  } catch {
    d.store.setAuth({ copied: false, error: TEXT_COPY_FAILED });
  }
}

export const TEXT_ACCOUNT_DELETED = 'Your account was deleted.';
export const TEXT_DELETE_NOT_DONE = "Your account was not deleted: TesmoraVPN's server didn't answer. Check your internet connection and try again.";
export const TEXT_DELETE_UNKNOWN =
  "TesmoraVPN's server didn't answer, so it is not known whether your account was deleted. Check your internet connection and try again.";
export const TEXT_DISCONNECTED_FOR_DELETE = 'The VPN was disconnected to delete your account. Connect again when you are ready.';

/**
 * replyLost: the deletion may have reached the service, but no answer of
 * the service's own came back (no reply, a timeout, a page of something in
 * between). Only the service can then say what happened.
 */
function replyLost(err: unknown): boolean {
  if (err instanceof ApiError) return !err.fromService;
  if (err instanceof SessionExpiredError || err instanceof RenewalFailedError) return false;
  // Refused before anything was sent: there was no token to send.
  return !(err instanceof Error && err.message === 'Sign in first.');
}

/**
 * deleteFromAccountScreen deletes the account (password or captcha) and
 * signs out. A running session is ended first, as Disconnect ends it: the
 * service deletes the account's peers with it, and a reply due through the
 * tunnel of a deleted peer never comes. When the reply is lost all the
 * same, the service is asked whether the session still stands before
 * anything is said. A deletion that failed leaves the VPN off: the person
 * connects again when they choose, with no password prompt they did not ask for.
 */
export async function deleteFromAccountScreen(d: AccountDeps, password: string): Promise<void> {
  const s = d.store.get();
  if (!s.user || s.deletingAccount) return;
  d.store.set({ deletingAccount: true, deleteError: '' });
  let outcome: SessionCheck = 'stands';
  let failure = '';
  let disconnected = false;
  let sent = false;
  try {
    const hasEmail = 'email' in s.user && s.user.email.trim() !== '';
    const token = hasEmail ? '' : await d.captcha();
    const now = d.store.get();
    if (now.connected || now.connecting) {
      await (d.disconnect ?? (() => onDisconnect(d)))();
      disconnected = true;
    }
    sent = true;
    await d.api.deleteAccount(hasEmail ? password : '', token);
    outcome = 'gone';
  } catch (err) {
    failure = friendlyError(err);
    // A security check cancelled or failed, or a Disconnect that failed,
    // sent nothing: its own words say what happened.
    if (sent && replyLost(err)) {
      outcome = await (d.sessionCheck ?? askSession)();
      failure = outcome === 'stands' ? TEXT_DELETE_NOT_DONE : TEXT_DELETE_UNKNOWN;
    }
  }
  if (outcome !== 'gone') {
    d.store.set({ deletingAccount: false, deleteError: failure });
    // A warning the Disconnect left (the kill switch may still be on) stays.
    if (disconnected && d.store.get().statusMsg === '') setStatusText(d.store, TEXT_DISCONNECTED_FOR_DELETE);
    return;
  }
  try {
    localStorage.removeItem('tesmora_last_error');
  } catch {
    // nothing to remove
  }
  d.store.set({ lastError: '', deletingAccount: false });
  signOut(d);
  d.store.setAuth({ notice: TEXT_ACCOUNT_DELETED });
}

/** requestSignOutEverywhere asks first: the action ends the account's sessions on every device. */
export function requestSignOutEverywhere(d: RootDeps): void {
  d.store.set({ drawerOpen: false, signOutEverywhereConfirmOpen: true });
}

/** signOutEverywhere ends every session of the account at the service, then this one. */
export async function signOutEverywhere(d: AccountDeps): Promise<void> {
  d.store.set({ drawerOpen: false, signOutEverywhereConfirmOpen: false });
  await d.api.logoutEverywhere().catch(() => undefined);
  signOut(d);
}

/** requestSignOut signs out, asking first while a connection is up or starting. */
export function requestSignOut(d: RootDeps): void {
  d.store.set({ drawerOpen: false });
  const s = d.store.get();
  if (s.connected || s.connecting) d.store.set({ signOutConfirmOpen: true });
  else signOut(d);
}

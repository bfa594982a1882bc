// What the sign-in screens and the Account screen do: form submission with
// the one captcha retry, password reset with its cool-down, verification
// e-mails, tabs and modes, the Account ID copy, account deletion and the
// two sign-out entries.

import * as account from '../api/account';
import { AccountAlreadyExistsError, VerificationRequiredError } from '../api/account';
import { friendlyError, failureText } from '../api/errors';
import { signUpProblems } from '../screens/authForm';
import type { StoredUser } from '../api/session';
import { getCaptchaToken } from '../captcha/captcha';
import type { RootDeps } from '../state/deps';
import { signOut } from './operations';

export interface AccountDeps extends RootDeps {
  api: typeof account;
  captcha: () => Promise<string>;
  writeClipboard: (text: string) => Promise<void>;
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

/** deleteFromAccountScreen deletes the account (password or captcha) and signs out. */
export async function deleteFromAccountScreen(d: AccountDeps, password: string): Promise<void> {
  const s = d.store.get();
  if (!s.user || s.deletingAccount) return;
  d.store.set({ deletingAccount: true, deleteError: '' });
  try {
    const hasEmail = 'email' in s.user && s.user.email.trim() !== '';
    if (hasEmail) await d.api.deleteAccount(password, '');
    else await d.api.deleteAccount('', await d.captcha());
    try {
      localStorage.removeItem('tesmora_last_error');
    } catch {
      // nothing to remove
    }
    d.store.set({ lastError: '', deletingAccount: false });
    signOut(d);
  } catch (err) {
    d.store.set({ deletingAccount: false, deleteError: friendlyError(err) });
  }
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

import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { initialAuthState, type AuthState } from '../state/rootState';
import { AuthScreens } from './AuthScreens';
import type { AuthActions } from './types';

function draw(patch: Partial<AuthState> = {}) {
  const actions: AuthActions = {
    update: vi.fn(),
    submit: vi.fn(),
    changeTab: vi.fn(),
    changeMode: vi.fn(),
    requestReset: vi.fn(),
    resend: vi.fn(),
    copyAccountId: vi.fn(),
    continueAfterReveal: vi.fn(),
  };
  const view = render(<AuthScreens auth={{ ...initialAuthState, ...patch }} actions={actions} />);
  return { actions, ...view };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });

describe('frame', () => {
  test('brand block with the mark; the tagline only on the form view', () => {
    draw();
    expect(screen.getByRole('img', { name: 'TesmoraVPN' })).toHaveProperty('className', 'brand-logo auth-logo');
    expect(screen.getByRole('heading', { name: 'TesmoraVPN' })).toBeTruthy();
    expect(screen.getByText('The truth about online privacy')).toBeTruthy();
  });
});

describe('form view', () => {
  test('sign-in tab in e-mail mode', () => {
    const { actions, container } = draw();
    expect(screen.getByRole('tab', { name: 'Sign in' }).className).toBe('active');
    expect(screen.getByPlaceholderText('Password').getAttribute('autocomplete')).toBe('current-password');
    expect(screen.getByPlaceholderText('Password').getAttribute('minlength')).toBe('10');
    expect(screen.queryByPlaceholderText('Confirm password')).toBeNull();
    fireEvent.click(button('Forgot password?'));
    expect(actions.update).toHaveBeenCalledWith({ resetView: true, error: '' });
    fireEvent.change(screen.getByPlaceholderText('Email'), { target: { value: 'x@y' } });
    expect(actions.update).toHaveBeenCalledWith({ email: 'x@y', error: '', fieldErrors: {}, notice: '', resendEmail: '' });
    fireEvent.submit(container.querySelector('form')!);
    expect(actions.submit).toHaveBeenCalled();
    fireEvent.click(button('Sign in with Account ID instead'));
    expect(actions.changeMode).toHaveBeenCalledWith('accountId');
  });

  test('sign-up tab: confirmation, strength and toggles', () => {
    const { actions } = draw({ tab: 'signup', password: 'abcdefghij1', showPassword: true });
    expect(screen.getByPlaceholderText('Password').getAttribute('type')).toBe('text');
    expect(screen.getByPlaceholderText('Password').getAttribute('autocomplete')).toBe('new-password');
    expect(screen.getByPlaceholderText('Confirm password')).toBeTruthy();
    const strength = document.querySelector('.password-strength')!;
    expect(strength.className).toBe('password-strength score-good');
    expect(strength.textContent).toContain('Password strength');
    expect(strength.textContent).toContain('Good');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('3');
    expect(screen.getByText('10+ characters · uppercase · lowercase · number')).toBeTruthy();
    fireEvent.click(button('Hide password'));
    expect(actions.update).toHaveBeenCalledWith({ showPassword: false });
    expect(button('Show confirmed password')).toBeTruthy();
    expect(button('Create account')).toBeTruthy();
    expect(button('Skip email — create anonymous account')).toBeTruthy();
  });

  test('no strength block for an empty password', () => {
    draw({ tab: 'signup' });
    expect(document.querySelector('.password-strength')).toBeNull();
  });

  test.each([
    ['signin', 'Sign in', true],
    ['signup', 'Create anonymous account', false],
  ] as const)('Account ID mode on the %s tab', (tab, submit, hasInput) => {
    draw({ tab, mode: 'accountId' });
    expect(button(submit)).toBeTruthy();
    expect(screen.queryByPlaceholderText('Account ID') !== null).toBe(hasInput);
    expect(button('Use email instead')).toBeTruthy();
    if (!hasInput) expect(screen.getByText(/Creates an anonymous account\./)).toBeTruthy();
  });

  test('busy, error, notice and the resend button', () => {
    const { actions } = draw({ busy: true, error: 'Incorrect email or password.', notice: 'Sent.', resendEmail: 'a@b' });
    expect(button('Please wait…')).toHaveProperty('disabled', true);
    expect(screen.getByRole('alert').textContent).toBe('Incorrect email or password.');
    expect(screen.getByText('Sent.').className).toBe('notice-text');
    fireEvent.click(button('Resend verification email'));
    expect(actions.resend).toHaveBeenCalledWith();
  });
});

describe('Account ID reveal', () => {
  test('shows the ID, copy and Continue; tabs and mode link hidden', () => {
    const { actions } = draw({ tab: 'signup', mode: 'accountId', revealedAccountId: 'ANON-42', copied: true });
    expect(screen.getByRole('heading', { name: 'Your Account ID' })).toBeTruthy();
    expect(screen.getByTestId('account-id-display').textContent).toBe('ANON-42');
    expect(screen.getByText('Copied to clipboard')).toBeTruthy();
    expect(screen.getByText(/Save this ID in a password manager/)).toBeTruthy();
    expect(screen.queryByRole('tablist')).toBeNull();
    expect(screen.queryByText('Use email instead')).toBeNull();
    fireEvent.click(button('Copy Account ID'));
    fireEvent.click(button('Continue'));
    expect(actions.copyAccountId).toHaveBeenCalled();
    expect(actions.continueAfterReveal).toHaveBeenCalled();
  });
});

describe('verification view', () => {
  test('names the address, resends to it, and goes back to sign in', () => {
    const { actions } = draw({ pendingVerification: 'new@b.example', tab: 'signup' });
    expect(screen.getByRole('heading', { name: 'Verify your email' })).toBeTruthy();
    expect(screen.getByText('new@b.example').tagName).toBe('STRONG');
    expect(screen.queryByText('The truth about online privacy')).toBeNull();
    fireEvent.click(button('Resend verification email'));
    expect(actions.resend).toHaveBeenCalledWith('new@b.example');
    fireEvent.click(button('Back to sign in'));
    expect(actions.update).toHaveBeenCalledWith({ pendingVerification: null, error: '', notice: '' });
    expect(actions.changeTab).toHaveBeenCalledWith('signin');
  });

  test('while resending', () => {
    const { actions } = draw({ pendingVerification: 'a@b', resendBusy: true });
    // Marked busy, not disabled: a disabled button would drop the focus to the page body.
    const busy = button('Sending verification email…');
    expect(busy.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(busy);
    expect(actions.resend).not.toHaveBeenCalled();
  });
});

describe('reset view', () => {
  test.each([
    [{}, "Enter your email and we'll send you a secure reset link.", 'Send reset link', false],
    [{ resetSent: true }, 'Check your inbox for a secure reset link.', 'Send reset link', false],
    [{ resetSent: true, resetCooldown: 17 }, 'Check your inbox for a secure reset link. You can request another in 17 seconds.', 'Try again in 17 s', true],
    [{ busy: true }, "Enter your email and we'll send you a secure reset link.", 'Sending…', true],
  ])('%o', (patch, intro, label, disabled) => {
    draw({ resetView: true, ...patch });
    expect(screen.getByText(intro)).toBeTruthy();
    expect(button(label)).toHaveProperty('disabled', disabled);
  });

  test('typing clears the error and the sent flag; Back leaves the view', () => {
    const { actions } = draw({ resetView: true, email: 'a' });
    fireEvent.change(screen.getByPlaceholderText('Email'), { target: { value: 'ab' } });
    expect(actions.update).toHaveBeenCalledWith({ email: 'ab', error: '', resetSent: false });
    fireEvent.click(button('Back to sign in'));
    expect(actions.update).toHaveBeenCalledWith({ resetView: false, error: '', resetSent: false });
  });
});

// The control pressed leaves the page with its view: the focus goes to the
// new view's heading (a view that explains itself) or its first field.
describe('the focus follows the view', () => {
  const base = { ...initialAuthState };
  test.each<[string, Partial<AuthState>, string, Partial<AuthState>, string]>([
    ['Create account', { tab: 'signup' }, 'Create account', { tab: 'signup', pendingVerification: 'n@b.example' }, 'Verify your email'],
    ['Forgot password?', {}, 'Forgot password?', { resetView: true }, 'Reset your password'],
    ['Back to sign in from the reset view', { resetView: true }, 'Back to sign in', { resetView: false }, 'Email'],
    ['Back to sign in from the verification view', { pendingVerification: 'n@b.example' }, 'Back to sign in', { pendingVerification: null }, 'Email'],
    // The resend button of the form goes once its link is sent.
    ['Resend verification email', { resendEmail: 'n@b.example', error: 'Verify your email before signing in.' }, 'Resend verification email', { resendEmail: '', notice: 'A new verification link was sent to n@b.example.' }, 'Email'],
  ])('%s', (_n, before, pressed, after, landing) => {
    const { actions, rerender } = draw(before);
    button(pressed).focus();
    expect(document.activeElement?.textContent).toBe(pressed);
    rerender(<AuthScreens auth={{ ...base, ...before, ...after }} actions={actions} />);
    const active = document.activeElement as HTMLElement;
    expect(active.getAttribute('aria-label') ?? active.textContent).toBe(landing);
  });

  test('Resend on the verification view keeps the focus while it sends and after', () => {
    const { actions, rerender } = draw({ pendingVerification: 'n@b.example' });
    button('Resend verification email').focus();
    rerender(<AuthScreens auth={{ ...base, pendingVerification: 'n@b.example', resendBusy: true }} actions={actions} />);
    expect(document.activeElement?.textContent).toBe('Sending verification email…');
    rerender(<AuthScreens auth={{ ...base, pendingVerification: 'n@b.example', notice: 'A new verification link was sent to n@b.example.' }} actions={actions} />);
    expect(document.activeElement?.textContent).toBe('Resend verification email');
    expect(screen.getByRole('status').textContent).toBe('A new verification link was sent to n@b.example.');
  });
});

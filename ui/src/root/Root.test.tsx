import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { SESSION_EXPIRED_EVENT, resetSessionForTests } from '../api/session';
import { resetCaptchaForTests } from '../captcha/captcha';
import { Root } from './Root';
import { createRootStore } from '../state/store';
import { initialRootState } from '../state/rootState';
import { TEXT_FOLLOW_FAILED } from '../connection/statusText';

let staleStatus: unknown = { blocked: false, cleared: false };
const secrets = new Map<string, string>();

beforeEach(() => {
  localStorage.clear();
  secrets.clear();
  resetSessionForTests();
  resetCaptchaForTests();
  staleStatus = { blocked: false, cleared: false };
  setBridge({
    async invoke(cmd, args = {}) {
      const name = String(args['name']);
      if (cmd === 'clear_stale_kill_switch') return staleStatus;
      if (cmd === 'secure_credential_get') return secrets.get(name) ?? null;
      if (cmd === 'secure_credential_set') return void secrets.set(name, String(args['value']));
      if (cmd === 'secure_credential_delete') return void secrets.delete(name);
      return null;
    },
  });
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
});
afterEach(() => setBridge(null));

function fakeApi() {
  return {
    signInWithEmail: vi.fn(async (email: string) => ({ email, account_id: 'ACC-9' })),
    signUpWithEmail: vi.fn(),
    signInWithAccountId: vi.fn(),
    createAnonymousAccount: vi.fn(async () => ({ account_id: 'ANON-7', is_anonymous: true as const })),
    requestPasswordReset: vi.fn(),
    resendVerification: vi.fn(),
    deleteAccount: vi.fn(),
    logoutEverywhere: vi.fn(async () => undefined),
  };
}

function draw(api = fakeApi()) {
  render(<Root accountDeps={{ api: api as never, captcha: async () => 'tok', writeClipboard: async () => undefined }} />);
  return api;
}

describe('the root', () => {
  test('starts on the sign-in screen with the hidden captcha frame and the Restore banner', async () => {
    staleStatus = { blocked: true, cleared: false };
    draw();
    expect(document.querySelector('.app.auth-screen')).toBeTruthy();
    // The frame and the start-up calls come once the first screen is painted.
    await waitFor(() => expect(document.querySelector('iframe[title="Security check"]')).toBeTruthy());
    await screen.findByRole('button', { name: 'Restore internet' });
    expect(document.querySelector('.auth-screen')!.firstElementChild!.className).toBe('killswitch-banner');
    staleStatus = { blocked: true, cleared: true };
    fireEvent.click(screen.getByRole('button', { name: 'Restore internet' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /Restor/ })).toBeNull());
  });

  test('after a give-up, Restore internet takes its step out of the notice and gives the focus to the round button', async () => {
    localStorage.setItem('tesmora_user', '{"email":"a@b.example","account_id":"ACC-1"}');
    secrets.set('access_token', 'a');
    secrets.set('refresh_token', 'r');
    staleStatus = { blocked: true, cleared: false };
    const store = createRootStore(initialRootState(true));
    render(<Root accountDeps={{ api: fakeApi() as never, captcha: async () => 'tok' }} store={store} />);
    await waitFor(() => expect(document.querySelector('.app.app-dashboard')).toBeTruthy());
    await screen.findByRole('button', { name: 'Restore internet' });
    act(() => store.set({ statusMsg: TEXT_FOLLOW_FAILED, statusSticky: true }));
    const notice = () => document.querySelector('.status-msg [role="status"]')?.textContent ?? '';
    expect(notice()).toBe("The network changed and the VPN couldn't follow it. Click Restore internet, then connect again.");
    staleStatus = { blocked: true, cleared: true };
    const restore = screen.getByRole('button', { name: 'Restore internet' });
    restore.focus();
    fireEvent.click(restore);
    await waitFor(() => expect(screen.queryByRole('button', { name: /Restor/ })).toBeNull());
    expect(notice()).toBe("The network changed and the VPN couldn't follow it. Your internet is no longer blocked: connect again when you are ready.");
    expect(notice()).not.toMatch(/\btap\b/i);
    await waitFor(() => expect((document.activeElement as HTMLElement).getAttribute('aria-label')).toBe('Connect'));
  });

  test('a stored user with tokens in the secret store starts on the dashboard', async () => {
    localStorage.setItem('tesmora_user', '{"email":"a@b.example","account_id":"ACC-1"}');
    secrets.set('access_token', 'a');
    secrets.set('refresh_token', 'r');
    draw();
    await waitFor(() => expect(document.querySelector('.app.app-dashboard')).toBeTruthy());
    expect(screen.getByRole('img', { name: 'TesmoraVPN' }).className).toBe('brand-logo');
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Account' }));
    expect(screen.getByText('ACC-1')).toBeTruthy();
    expect(document.querySelector('.app-header')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(document.querySelector('.app-header')).toBeTruthy();
  });

  test('sign in, then sign out from this device', async () => {
    const api = draw();
    fireEvent.change(screen.getByPlaceholderText('Email'), { target: { value: 'me@b.example' } });
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'Password123' } });
    fireEvent.submit(document.querySelector('form')!);
    await waitFor(() => expect(document.querySelector('.app-dashboard')).toBeTruthy());
    expect(api.signInWithEmail).toHaveBeenCalledWith('me@b.example', 'Password123', '');
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Sign out from this device' }));
    expect(document.querySelector('.auth-screen')).toBeTruthy();
    expect((screen.getByPlaceholderText('Email') as HTMLInputElement).value).toBe('');
  });

  test('an anonymous account is revealed, then Continue shows the dashboard', async () => {
    draw();
    fireEvent.click(screen.getByRole('tab', { name: 'Sign up' }));
    fireEvent.click(screen.getByRole('button', { name: 'Skip email — create anonymous account' }));
    fireEvent.submit(document.querySelector('form')!);
    await screen.findByText('ANON-7');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(document.querySelector('.app-dashboard')).toBeTruthy();
  });

  test('a session expiry returns to the sign-in screen', async () => {
    localStorage.setItem('tesmora_user', '{"account_id":"ACC-1","is_anonymous":true}');
    draw();
    await waitFor(() => expect(document.querySelector('.app-dashboard')).toBeTruthy());
    act(() => void window.dispatchEvent(new Event(SESSION_EXPIRED_EVENT)));
    expect(document.querySelector('.auth-screen')).toBeTruthy();
  });
});

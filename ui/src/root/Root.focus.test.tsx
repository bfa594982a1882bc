// Where the keyboard focus goes as screens and dialogs open and close, and
// the names a screen reader is given.
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { resetSessionForTests } from '../api/session';
import { resetCaptchaForTests } from '../captcha/captcha';
import { Root } from './Root';
import { ApiError } from '../api/errors';

const secrets = new Map<string, string>();

beforeEach(() => {
  localStorage.clear();
  secrets.clear();
  resetSessionForTests();
  resetCaptchaForTests();
  setBridge({
    async invoke(cmd, args = {}) {
      const name = String(args['name']);
      if (cmd === 'clear_stale_kill_switch') return { blocked: false, cleared: false };
      if (cmd === 'secure_credential_get') return secrets.get(name) ?? null;
      if (cmd === 'secure_credential_set') return void secrets.set(name, String(args['value']));
      if (cmd === 'secure_credential_delete') return void secrets.delete(name);
      return null;
    },
  });
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64)');
});
afterEach(() => setBridge(null));

const api = {
  signInWithEmail: vi.fn(),
  signUpWithEmail: vi.fn(),
  signInWithAccountId: vi.fn(),
  createAnonymousAccount: vi.fn(),
  requestPasswordReset: vi.fn(),
  resendVerification: vi.fn(),
  deleteAccount: vi.fn(),
  logoutEverywhere: vi.fn(async () => undefined),
};

const helpServices = {
  version: async () => '1.0.0',
  osVersion: async () => 'Linux',
  open: async () => undefined,
  copy: async () => undefined,
  share: null,
};

async function dashboard() {
  localStorage.setItem('tesmora_user', '{"account_id":"ACC-1","is_anonymous":true}');
  secrets.set('access_token', 'a');
  secrets.set('refresh_token', 'r');
  render(<Root accountDeps={{ api: api as never, captcha: async () => 'tok' }} helpServices={helpServices} />);
  await waitFor(() => expect(document.querySelector('.app-dashboard')).toBeTruthy());
}

const focused = () => document.activeElement as HTMLElement;
const escape = () => fireEvent.keyDown(document.activeElement ?? document, { key: 'Escape' });
const named = (name: string) => screen.getByRole('button', { name });

async function fromDrawer(row: string) {
  fireEvent.click(named('Open settings'));
  await waitFor(() => expect(focused().className).toBe('settings-drawer-close'));
  fireEvent.click(await screen.findByText(row, { selector: '.settings-nav-label' }));
}

describe('the focus', () => {
  test('starts on Connect; a screen from the drawer takes it and Escape gives it back to Settings', async () => {
    await dashboard();
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Connect'));
    for (const [row, landmark] of [
      ['Account', 'Account'],
      ['Network map', 'Network map'],
      ['Help', 'Help and Support'],
      ['Stealth', 'Stealth'],
      ['Tesmora Shield', 'Tesmora Shield'],
      ['Split tunnel', 'Split tunnel'],
    ] as const) {
      await fromDrawer(row);
      await waitFor(() => expect(focused().textContent === 'Back' || focused().getAttribute('aria-label') === 'Back').toBe(true));
      expect(screen.getByRole('main').getAttribute('aria-label')).toBe(landmark);
      // The drawer's slide-out does not pull the focus back out of the screen.
      await waitFor(() => expect(document.querySelector('.settings-drawer-root')).toBeNull());
      expect(focused().closest('main')).toBeTruthy();
      escape();
      await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Open settings'));
      expect(screen.getByRole('main').getAttribute('aria-label')).toBe('Home');
    }
  });

  test('Help from the header: its views take the focus, Back returns it to the row, Escape to the Help button', async () => {
    await dashboard();
    fireEvent.click(named('Help and support'));
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Back'));
    fireEvent.click(screen.getByRole('button', { name: /^Diagnostic information/ }));
    await screen.findByText(/^TesmoraVPN diagnostic report/);
    expect(focused().getAttribute('aria-label')).toBe('Back');
    escape();
    await waitFor(() => expect(focused().textContent).toMatch(/^Diagnostic information/));
    fireEvent.click(screen.getByRole('button', { name: /^Acknowledgements/ }));
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Back'));
    fireEvent.click(focused());
    await waitFor(() => expect(focused().textContent).toMatch(/^Acknowledgements/));
    escape();
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Help and support'));
  });

  test('Escape over a screen closes its dialog only', async () => {
    await dashboard();
    await fromDrawer('Account');
    // As the keyboard does: the button has the focus when it is pressed.
    named('Delete account').focus();
    fireEvent.click(named('Delete account'));
    await waitFor(() => expect(focused().textContent).toBe('Keep my account'));
    escape();
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(focused().textContent).toBe('Delete account');
    expect(screen.getByRole('main').getAttribute('aria-label')).toBe('Account');
  });

  test('a sign-out dialog from the drawer takes the focus, gives it to Settings, and after the sign-out the first field has it', async () => {
    await dashboard();
    await fromDrawer('Sign out from all devices');
    await waitFor(() => expect(focused().textContent).toBe('Cancel'));
    await waitFor(() => expect(document.querySelector('.settings-drawer-root')).toBeNull());
    expect(focused().textContent).toBe('Cancel');
    escape();
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Open settings'));

    await fromDrawer('Sign out from all devices');
    await waitFor(() => expect(focused().textContent).toBe('Cancel'));
    fireEvent.click(screen.getByRole('button', { name: 'Sign out from all devices' }));
    await waitFor(() => expect(document.querySelector('.auth-screen')).toBeTruthy());
    expect(screen.getByRole('tab', { name: 'Sign in' }).getAttribute('aria-selected')).toBe('true');
    await waitFor(() => expect(focused().tagName).toBe('INPUT'));
  });

  test.each<[string, { key: string; keyCode: number }]>([
    ['Tab as browsers name it', { key: 'Tab', keyCode: 9 }],
    ['Shift+Tab as GTK names it', { key: 'ISO_Left_Tab', keyCode: 9 }],
  ])('an open drawer or dialog keeps the focus both ways and leaves nothing behind it reachable (%s)', async (_name, tab) => {
    await dashboard();
    const behind = () => [document.querySelector('.app-header'), screen.getByRole('main')];
    expect(behind().map((el) => el?.hasAttribute('inert'))).toEqual([false, false]);
    const inside = (box: Element) => {
      const items = [...box.querySelectorAll<HTMLElement>('button')];
      const first = items[0]!;
      const last = items[items.length - 1]!;
      first.focus();
      fireEvent.keyDown(first, { ...tab, shiftKey: true });
      expect(focused()).toBe(last);
      fireEvent.keyDown(last, { ...tab, shiftKey: false });
      expect(focused()).toBe(first);
    };
    fireEvent.click(named('Open settings'));
    await waitFor(() => expect(focused().className).toBe('settings-drawer-close'));
    expect(behind().map((el) => el?.hasAttribute('inert'))).toEqual([true, true]);
    inside(document.querySelector('.settings-drawer')!);
    fireEvent.click(await screen.findByText('Sign out from all devices', { selector: '.settings-nav-label' }));
    await waitFor(() => expect(focused().textContent).toBe('Cancel'));
    // The drawer sliding out is behind the dialog too.
    expect(document.querySelector('.settings-drawer-root')?.hasAttribute('inert') ?? true).toBe(true);
    expect(behind().map((el) => el?.hasAttribute('inert'))).toEqual([true, true]);
    inside(screen.getByRole('alertdialog'));
    escape();
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Open settings'));
    expect(behind().map((el) => el?.hasAttribute('inert'))).toEqual([false, false]);
  });
});

describe('the focus on the sign-in screens', () => {
  const signInScreen = async () => {
    render(<Root accountDeps={{ api: api as never, captcha: async () => 'tok' }} helpServices={helpServices} />);
    await waitFor(() => expect(document.querySelector('.auth-screen .auth-card')).toBeTruthy());
  };
  const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLElement;
  const password = (label = 'Password') => screen.getByLabelText(label, { selector: 'input' });

  test('switching between email and Account ID puts the focus in the field of the mode chosen', async () => {
    await signInScreen();
    for (const [link, focusedField] of [
      ['Sign in with Account ID instead', 'Account ID'],
      ['Use email instead', 'Email'],
    ] as const) {
      const l = named(link);
      l.focus();
      fireEvent.click(l);
      await waitFor(() => expect(focused()).toBe(field(focusedField)));
    }
  });

  test.each<[string, () => void, () => HTMLElement]>([
    [
      'a wrong password: the Password field',
      () => {
        api.signInWithEmail.mockRejectedValueOnce(new ApiError('Incorrect email or password.', 401));
        fireEvent.change(field('Email'), { target: { value: 'me@b.example' } });
        fireEvent.change(password(), { target: { value: 'Wrong-pass1' } });
      },
      () => password(),
    ],
    [
      'an unknown Account ID: the Account ID field',
      () => {
        api.signInWithAccountId.mockRejectedValueOnce(new ApiError('Account ID not found.', 404));
        fireEvent.click(named('Sign in with Account ID instead'));
        fireEvent.change(field('Account ID'), { target: { value: 'NOPE' } });
      },
      () => field('Account ID'),
    ],
  ])('after a failed sign-in the focus is on the field to fix: %s', async (_name, fill, want) => {
    await signInScreen();
    fill();
    const submit = screen.getByRole('button', { name: 'Sign in' });
    submit.focus();
    fireEvent.submit(submit.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).not.toBe(''));
    await waitFor(() => expect(focused()).toBe(want()));
  });

  test('sign-up problems show together, each under its field, named by it, with the focus on the first', async () => {
    await signInScreen();
    fireEvent.click(screen.getByRole('tab', { name: 'Sign up' }));
    fireEvent.change(field('Email'), { target: { value: 'n@b.example' } });
    fireEvent.change(password(), { target: { value: 'short' } });
    fireEvent.submit(document.querySelector('form.auth-card')!);
    await waitFor(() => expect(focused()).toBe(password()));
    for (const [label, text] of [
      ['Password', 'Password must be at least 10 characters and include an uppercase letter and a number.'],
      ['Confirm password', 'Confirm your password.'],
    ] as const) {
      const input = password(label);
      const message = document.getElementById(input.getAttribute('aria-describedby') ?? '')!;
      expect(message.textContent).toBe(text);
      expect(input.getAttribute('aria-invalid')).toBe('true');
      // Right under its own field.
      expect(input.closest('.password-field')?.nextElementSibling).toBe(message);
    }
    expect(api.signUpWithEmail).not.toHaveBeenCalled();
  });

  test('the new Account ID screen takes the focus on its first control', async () => {
    api.createAnonymousAccount.mockResolvedValueOnce({ account_id: 'ANON-7', is_anonymous: true });
    await signInScreen();
    fireEvent.click(screen.getByRole('tab', { name: 'Sign up' }));
    fireEvent.click(named('Skip email — create anonymous account'));
    const create = named('Create anonymous account');
    create.focus();
    fireEvent.click(create);
    await waitFor(() => expect(screen.getByText('ANON-7')).toBeTruthy());
    await waitFor(() => expect(focused().getAttribute('aria-label')).toBe('Copy Account ID'));
  });
});

describe('names for a screen reader', () => {
  test('the header and main landmarks are named', async () => {
    await dashboard();
    expect(screen.getByRole('banner').getAttribute('aria-label')).toBe('TesmoraVPN');
    expect(screen.getByRole('main').getAttribute('aria-label')).toBe('Home');
  });
});

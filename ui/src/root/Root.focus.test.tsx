// Where the keyboard focus goes as screens and dialogs open and close, and
// the names a screen reader is given.
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setBridge } from '../bridge';
import { resetSessionForTests } from '../api/session';
import { resetCaptchaForTests } from '../captcha/captcha';
import { Root } from './Root';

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

describe('names for a screen reader', () => {
  test('the header and main landmarks are named', async () => {
    await dashboard();
    expect(screen.getByRole('banner').getAttribute('aria-label')).toBe('TesmoraVPN');
    expect(screen.getByRole('main').getAttribute('aria-label')).toBe('Home');
  });
});

import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { AccountScreen, type AccountScreenProps } from './AccountScreen';
import { RestoreBanner } from './RestoreBanner';
import { SignOutDialog, SignOutEverywhereDialog } from './SignOutDialog';

function draw(patch: Partial<AccountScreenProps> = {}) {
  const props: AccountScreenProps = {
    email: 'me@b.example',
    accountId: 'ACC-1',
    deletingAccount: false,
    deleteError: '',
    onDeleteAccount: vi.fn(),
    onBack: vi.fn(),
    ...patch,
  };
  render(<AccountScreen {...props} />);
  return props;
}
const button = (name: string) => screen.getByRole('button', { name });

describe('Account screen', () => {
  test('identity, notice and Back', () => {
    const props = draw();
    expect(screen.getByText('SIGNED IN')).toBeTruthy();
    expect(screen.getByText(/The Linux device name may be this computer's hostname\./)).toBeTruthy();
    expect(screen.getByText('me@b.example')).toBeTruthy();
    expect(screen.getByText('ACC-1').className).toContain('account-id-value');
    fireEvent.click(button('Back'));
    expect(props.onBack).toHaveBeenCalled();
  });

  test('no identity block without address or ID', () => {
    draw({ email: '', accountId: '' });
    expect(document.querySelector('.account-identity')).toBeNull();
  });

  test('an e-mail user confirms with a non-blank password; Keep my account empties it', () => {
    const props = draw();
    fireEvent.click(button('Delete account'));
    expect(screen.getByRole('alertdialog', { name: 'Delete this account?' })).toBeTruthy();
    const confirm = button('Delete account permanently');
    expect(confirm).toHaveProperty('disabled', true);
    const field = screen.getByLabelText('Password');
    fireEvent.change(field, { target: { value: '   ' } });
    expect(confirm).toHaveProperty('disabled', true);
    fireEvent.change(field, { target: { value: ' pw ' } });
    fireEvent.click(button('Delete account permanently'));
    expect(props.onDeleteAccount).toHaveBeenCalledWith(' pw ');
    fireEvent.click(button('Keep my account'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    fireEvent.click(button('Delete account'));
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('');
  });

  test('an anonymous user confirms with the security check', () => {
    const props = draw({ email: '' });
    fireEvent.click(button('Delete account'));
    expect(screen.getByText(/Complete the security check to confirm\./)).toBeTruthy();
    expect(screen.queryByLabelText('Password')).toBeNull();
    fireEvent.click(button('Delete account permanently'));
    expect(props.onDeleteAccount).toHaveBeenCalledWith('');
  });

  test('while deleting and after a failure', () => {
    draw({ deletingAccount: true, deleteError: 'Could not delete the account.' });
    expect(button('Delete account')).toHaveProperty('disabled', true);
  });

  test('a wrong password: Enter submits, the refusal shows as an error tied to the field, and the focus stays on the field', () => {
    const props: AccountScreenProps = {
      email: 'me@b.example',
      accountId: 'ACC-1',
      deletingAccount: false,
      deleteError: '',
      onDeleteAccount: vi.fn(),
      onBack: vi.fn(),
    };
    const view = render(<AccountScreen {...props} />);
    fireEvent.click(button('Delete account'));
    const field = screen.getByLabelText('Password') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'wrong-one' } });
    fireEvent.submit(field.form!);
    expect(props.onDeleteAccount).toHaveBeenCalledWith('wrong-one');
    // While the service is asked the field keeps the focus (read-only, not disabled).
    view.rerender(<AccountScreen {...props} deletingAccount />);
    expect(field.readOnly).toBe(true);
    expect(document.activeElement).toBe(field);
    view.rerender(<AccountScreen {...props} deleteError="Incorrect password." />);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Incorrect password.');
    expect(alert.className).toContain('error-text');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(field.getAttribute('aria-describedby')).toBe(alert.id);
    expect(document.activeElement).toBe(field);
    expect(document.activeElement?.closest('[role="alertdialog"]')).toBeTruthy();
  });

  test('the error shows under the confirmation', () => {
    draw({ deleteError: 'Could not delete the account.' });
    fireEvent.click(button('Delete account'));
    expect(screen.getByRole('alert').textContent).toBe('Could not delete the account.');
  });
});

describe('sign-out confirmation', () => {
  test('confirm, cancel, and a click outside the card', () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<SignOutDialog onConfirm={onConfirm} onCancel={onCancel} />);
    expect(screen.getByRole('alertdialog', { name: 'Sign out from this device?' })).toBeTruthy();
    expect(screen.getByText('Signing out will disconnect your VPN. Continue?')).toBeTruthy();
    fireEvent.click(button('Sign out from this device'));
    fireEvent.click(button('Cancel'));
    fireEvent.click(screen.getByText('Signing out will disconnect your VPN. Continue?'));
    fireEvent.click(document.querySelector('.dialog-overlay')!);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});

describe('dialogs and the keyboard', () => {
  test('the focus moves in, Tab stays inside, Escape cancels and the focus goes back', () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const onCancel = vi.fn();
    const { unmount } = render(<SignOutEverywhereDialog onConfirm={() => undefined} onCancel={onCancel} />);
    const cancel = button('Cancel');
    const confirm = button('Sign out from all devices');
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('Restore internet banner', () => {
  test.each([
    [false, 'Restore internet', false],
    [true, 'Restoring…', true],
  ])('pending %s', (pending, label, disabled) => {
    const onRestore = vi.fn();
    render(<RestoreBanner restorePending={pending} onRestore={onRestore} />);
    expect(screen.getByRole('status').textContent).toContain('Your internet is blocked by leftover TesmoraVPN network settings.');
    const b = button(label);
    expect(b).toHaveProperty('disabled', disabled);
    fireEvent.click(b);
    expect(onRestore).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});

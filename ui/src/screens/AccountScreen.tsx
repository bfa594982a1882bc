import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { moveFocus } from '../keyboardFocus';
import { useDialogFocus } from './dialogFocus';
import { useScreenFocus } from './screenFocus';
import { BackIcon } from './icons';

export interface AccountScreenProps {
  email: string;
  accountId: string;
  deletingAccount: boolean;
  deleteError: string;
  onDeleteAccount: (password: string) => void;
  onBack: () => void;
}

/** The Account screen: who is signed in, and account deletion. */
export function AccountScreen({ email, accountId, deletingAccount, deleteError, onDeleteAccount, onBack }: AccountScreenProps) {
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [password, setPassword] = useState('');
  const hasEmail = email.trim() !== '';
  const backRef = useRef<HTMLButtonElement>(null);
  const deleteRef = useRef<HTMLButtonElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  useScreenFocus(backRef, onBack);
  useRefusalFocus(deletingAccount, deleteError, () => passwordRef.current ?? confirmRef.current);
  return (
    <section className="account-screen" aria-label="Account">
      <div className="screen-topbar">
        <button ref={backRef} type="button" className="screen-back" aria-label="Back" onClick={onBack}>
          <BackIcon />
        </button>
        <div>
          <p className="screen-eyebrow">SIGNED IN</p>
          <h2 className="screen-title">Account</h2>
        </div>
      </div>
      <p className="account-disclosure">
        TesmoraVPN stores your account email address if you use one, your Account ID, and device details for the devices you
        connect. The Linux device name may be this computer's hostname.
      </p>
      {(hasEmail || accountId !== '') && (
        <div className="account-identity">
          {hasEmail && (
            <>
              <p className="account-label">EMAIL</p>
              <p className="account-value">{email}</p>
            </>
          )}
          {accountId !== '' && (
            <>
              <p className="account-label">ACCOUNT ID</p>
              <p className="account-value account-id-value">{accountId}</p>
            </>
          )}
        </div>
      )}
      <div className="account-delete">
        <h3>Delete account</h3>
        <p>Permanently deletes this account, signs you out, and removes the data we store for it. This cannot be undone.</p>
        <button ref={deleteRef} type="button" className="account-delete-button" disabled={deletingAccount} onClick={() => setConfirmOpen(true)}>
          Delete account
        </button>
      </div>
      {confirmOpen && (
        <DeleteDialog
          returnFocusRef={deleteRef}
          onEscape={() => {
            if (deletingAccount) return;
            setConfirmOpen(false);
            setPassword('');
          }}
        >
          <form
            className="dialog-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!deletingAccount && !(hasEmail && password.trim() === '')) onDeleteAccount(password);
            }}
          >
            <h2 id="delete-account-title">Delete this account?</h2>
            {hasEmail ? (
              <>
                <p>Enter your password to confirm. You will be signed out of this device.</p>
                <label className="account-label" htmlFor="account-delete-password">
                  Password
                </label>
                <input
                  ref={passwordRef}
                  id="account-delete-password"
                  className="account-delete-password"
                  type="password"
                  autoComplete="current-password"
                  // Read-only rather than disabled while the deletion runs: a
                  // disabled field drops the focus to the page body.
                  readOnly={deletingAccount}
                  aria-invalid={deleteError ? true : undefined}
                  aria-describedby={deleteError ? 'account-delete-error' : undefined}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
              </>
            ) : (
              <p>Complete the security check to confirm. You will be signed out of this device.</p>
            )}
            {deleteError && (
              <p id="account-delete-error" className="error-text" role="alert">
                {deleteError}
              </p>
            )}
            <div className="dialog-actions">
              <button
                type="button"
                disabled={deletingAccount}
                onClick={() => {
                  setConfirmOpen(false);
                  setPassword('');
                }}
              >
                Keep my account
              </button>
              <button ref={confirmRef} type="submit" className="danger-solid" disabled={deletingAccount || (hasEmail && password.trim() === '')}>
                {deletingAccount ? 'Deleting…' : 'Delete account permanently'}
              </button>
            </div>
          </form>
        </DeleteDialog>
      )}
    </section>
  );
}

/**
 * useRefusalFocus: when a deletion ends refused, the focus goes to where
 * the person mends it (the password field, or the confirm button for the
 * security check), never to the page body the disabled button left it on.
 */
function useRefusalFocus(busy: boolean, error: string, target: () => HTMLElement | null): void {
  const wasBusy = useRef(busy);
  useEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    if (!ended || error === '') return;
    const el = target();
    moveFocus(el);
    if (el instanceof HTMLInputElement) el.select();
  }, [busy, error]);
}

interface DeleteDialogProps {
  onEscape: () => void;
  /** Delete account: a click does not always leave the focus on the button it pressed. */
  returnFocusRef: RefObject<HTMLElement | null>;
  children: ReactNode;
}

function DeleteDialog({ onEscape, returnFocusRef, children }: DeleteDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, onEscape, { returnTo: returnFocusRef });
  return (
    <div className="dialog-overlay">
      <div ref={ref} className="dialog-card" role="alertdialog" aria-modal="true" aria-labelledby="delete-account-title">
        {children}
      </div>
    </div>
  );
}

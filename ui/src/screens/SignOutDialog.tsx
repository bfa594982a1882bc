import { useRef, type ReactNode, type RefObject } from 'react';
import { useDialogFocus } from './dialogFocus';

export interface ConfirmDialogProps {
  id: string;
  title: string;
  text: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
  /** Where the focus goes back when the dialog closes; the element that had it before when absent. */
  returnFocusRef?: RefObject<HTMLElement | null>;
}

/** A question before an action that ends something; Escape and the backdrop cancel. */
export function ConfirmDialog({ id, title, text, confirmLabel, cancelLabel, onConfirm, onCancel, returnFocusRef }: ConfirmDialogProps) {
  const cardRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useDialogFocus(cardRef, onCancel, { initial: cancelRef, returnTo: returnFocusRef });
  return (
    <div
      className="dialog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div ref={cardRef} className="dialog-card" role="alertdialog" aria-modal="true" aria-labelledby={`${id}-title`} aria-describedby={`${id}-text`}>
        <h2 id={`${id}-title`}>{title}</h2>
        <p id={`${id}-text`}>{text}</p>
        <div className="dialog-actions">
          <button ref={cancelRef} type="button" onClick={onCancel}>
            {cancelLabel ?? 'Cancel'}
          </button>
          <button type="button" className="danger-solid" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export interface SignOutDialogProps {
  onConfirm: () => void;
  onCancel: () => void;
  /** The Settings button: the drawer row that opened the dialog is gone once it closes. */
  returnFocusRef?: RefObject<HTMLElement | null>;
}

/** Asks before a sign-out that would take a running VPN down. */
export function SignOutDialog({ onConfirm, onCancel, returnFocusRef }: SignOutDialogProps) {
  return (
    <ConfirmDialog
      id="sign-out"
      title="Sign out from this device?"
      text="Signing out will disconnect your VPN. Continue?"
      confirmLabel="Sign out from this device"
      onConfirm={onConfirm}
      onCancel={onCancel}
      returnFocusRef={returnFocusRef}
    />
  );
}

/** Asks before ending the account's sessions everywhere. */
export function SignOutEverywhereDialog({ onConfirm, onCancel, returnFocusRef }: SignOutDialogProps) {
  return (
    <ConfirmDialog
      id="sign-out-everywhere"
      title="Sign out from all devices?"
      text="Every device signed in to this account is signed out, this one too. A VPN running here disconnects."
      confirmLabel="Sign out from all devices"
      onConfirm={onConfirm}
      onCancel={onCancel}
      returnFocusRef={returnFocusRef}
    />
  );
}

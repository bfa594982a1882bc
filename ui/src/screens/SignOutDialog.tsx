export interface SignOutDialogProps {
  onConfirm: () => void;
  onCancel: () => void;
}

/** Asks before a sign-out that would take a running VPN down. */
export function SignOutDialog({ onConfirm, onCancel }: SignOutDialogProps) {
  return (
    <div
      className="dialog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div className="dialog-card" role="alertdialog" aria-modal="true" aria-labelledby="sign-out-title" aria-describedby="sign-out-text">
        <h2 id="sign-out-title">Sign out from this device?</h2>
        <p id="sign-out-text">Signing out will disconnect your VPN. Continue?</p>
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="danger-solid" onClick={onConfirm}>
            Sign out from this device
          </button>
        </div>
      </div>
    </div>
  );
}

import type { AuthState } from '../state/rootState';
import { CopyIcon } from './icons';
import type { AuthActions } from './types';

/** The new anonymous account's ID, shown once before the dashboard. */
export function AccountIdReveal({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  return (
    <>
      <h2>Your Account ID</h2>
      <p className="auth-hint success">This is the only credential that can restore access to your anonymous account.</p>
      <div className="account-id-row">
        <span className="account-id-display" data-testid="account-id-display">{auth.revealedAccountId}</span>
        <button type="button" className="btn-icon" aria-label="Copy Account ID" onClick={actions.copyAccountId}>
          {/* the sign ⧉, drawn: the embedded fonts do not carry it */}
          <CopyIcon />
          <span className="sr-only">⧉</span>
        </button>
      </div>
      {auth.copied && <p className="auth-hint success">Copied to clipboard</p>}
      <div className="account-warning">
        <span aria-hidden="true">⚠</span>
        <span>
          Save this ID in a password manager or another secure place now. If you lose it, the account and its access cannot be
          recovered.
        </span>
      </div>
      <button type="button" className="btn-primary" onClick={actions.continueAfterReveal}>
        Continue
      </button>
    </>
  );
}

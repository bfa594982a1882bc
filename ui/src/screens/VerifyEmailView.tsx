import type { AuthState } from '../state/rootState';
import type { AuthActions } from './types';

/** The view that waits for the user to verify a new account's address. */
export function VerifyEmailView({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const address = auth.pendingVerification ?? '';
  return (
    <div className="auth-card">
      <h2 tabIndex={-1}>Verify your email</h2>
      <p>
        Confirm your account creation by clicking the verification link we sent to <strong>{address}</strong>.
      </p>
      {auth.notice && (
        <p className="notice-text" role="status">
          {auth.notice}
        </p>
      )}
      {auth.error && <p className="error-text" role="alert">{auth.error}</p>}
      {/* Marked busy rather than disabled: a disabled button drops the focus to the page body. */}
      <button
        type="button"
        className="btn-primary btn-primary--rect"
        aria-disabled={auth.resendBusy || undefined}
        onClick={() => {
          if (!auth.resendBusy) actions.resend(address);
        }}
      >
        {auth.resendBusy ? 'Sending verification email…' : 'Resend verification email'}
      </button>
      <button
        type="button"
        className="auth-switch-link"
        onClick={() => {
          actions.update({ pendingVerification: null, error: '', notice: '' });
          actions.changeTab('signin');
        }}
      >
        Back to sign in
      </button>
    </div>
  );
}

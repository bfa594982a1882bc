import type { AuthState } from '../state/rootState';
import type { AuthActions } from './types';

/** The view that waits for the user to verify a new account's address. */
export function VerifyEmailView({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const address = auth.pendingVerification ?? '';
  return (
    <div className="auth-card">
      <h2>Verify your email</h2>
      <p>
        Confirm your account creation by clicking the verification link we sent to <strong>{address}</strong>.
      </p>
      {auth.notice && <p className="notice-text">{auth.notice}</p>}
      {auth.error && <p className="error-text" role="alert">{auth.error}</p>}
      <button type="button" className="btn-primary btn-primary--rect" disabled={auth.resendBusy} onClick={() => actions.resend(address)}>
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

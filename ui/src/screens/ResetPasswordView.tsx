import type { AuthState } from '../state/rootState';
import type { AuthActions } from './types';

/** The password reset view with its cool-down. */
export function ResetPasswordView({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const cooling = auth.resetCooldown > 0;
  const intro = cooling
    ? `Check your inbox for a secure reset link. You can request another in ${auth.resetCooldown} seconds.`
    : auth.resetSent
      ? 'Check your inbox for a secure reset link.'
      : "Enter your email and we'll send you a secure reset link.";
  return (
    <form
      className="auth-card"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        actions.requestReset();
      }}
    >
      <h2 tabIndex={-1}>Reset your password</h2>
      <p>{intro}</p>
      {auth.error && <p className="error-text" role="alert">{auth.error}</p>}
      <input
        type="email"
        placeholder="Email"
        aria-label="Email"
        autoComplete="email"
        value={auth.email}
        onChange={(e) => actions.update({ email: e.target.value, error: '', resetSent: false })}
      />
      <button type="submit" className="btn-primary" disabled={auth.busy || cooling}>
        {auth.busy ? 'Sending…' : cooling ? `Try again in ${auth.resetCooldown} s` : 'Send reset link'}
      </button>
      <button type="button" className="auth-switch-link" onClick={() => actions.update({ resetView: false, error: '', resetSent: false })}>
        Back to sign in
      </button>
    </form>
  );
}

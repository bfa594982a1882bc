import type { AuthState } from '../state/rootState';
import { AccountIdReveal } from './AccountIdReveal';
import { PasswordStrength } from './PasswordStrength';
import type { AuthActions } from './types';

function submitLabel(auth: AuthState): string {
  if (auth.busy) return 'Please wait…';
  if (auth.mode === 'accountId') return auth.tab === 'signin' ? 'Sign in' : 'Create anonymous account';
  return auth.tab === 'signin' ? 'Sign in' : 'Create account';
}

function switchLabel(auth: AuthState): string {
  if (auth.mode === 'accountId') return 'Use email instead';
  return auth.tab === 'signin' ? 'Sign in with Account ID instead' : 'Skip email — create anonymous account';
}

interface PasswordInputProps {
  label: string;
  value: string;
  shown: boolean;
  autoComplete: string;
  toggleNoun: string;
  onChange: (v: string) => void;
  onToggle: () => void;
}

function PasswordInput({ label, value, shown, autoComplete, toggleNoun, onChange, onToggle }: PasswordInputProps) {
  return (
    <div className="password-field">
      <input
        type={shown ? 'text' : 'password'}
        placeholder={label}
        aria-label={label}
        required
        minLength={10}
        autoComplete={autoComplete}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" className="password-toggle" aria-label={`${shown ? 'Hide' : 'Show'} ${toggleNoun}`} onClick={onToggle}>
        {shown ? 'Hide' : 'Show'}
      </button>
    </div>
  );
}

/** The sign-in and sign-up form with its two tabs and two modes, and the Account ID reveal. */
export function SignInForm({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const revealing = auth.revealedAccountId !== '';
  const signup = auth.tab === 'signup';
  return (
    <>
      {!revealing && (
        <div className="auth-tabs" role="tablist">
          {(['signin', 'signup'] as const).map((tab) => (
            <button
              key={tab}
              type="button"
              role="tab"
              aria-selected={auth.tab === tab}
              className={auth.tab === tab ? 'active' : undefined}
              onClick={() => actions.changeTab(tab)}
            >
              {tab === 'signin' ? 'Sign in' : 'Sign up'}
            </button>
          ))}
        </div>
      )}
      <form
        className="auth-card"
        onSubmit={(e) => {
          e.preventDefault();
          actions.submit();
        }}
      >
        {auth.notice && (
          <p className="notice-text" role="status">
            {auth.notice}
          </p>
        )}
        {auth.error && <p className="error-text" role="alert">{auth.error}</p>}
        {auth.resendEmail && (
          <button type="button" className="btn-outline" disabled={auth.resendBusy} onClick={() => actions.resend()}>
            {auth.resendBusy ? 'Sending verification email…' : 'Resend verification email'}
          </button>
        )}
        {revealing ? (
          <AccountIdReveal auth={auth} actions={actions} />
        ) : auth.mode === 'email' ? (
          <>
            <input
              type="email"
              placeholder="Email"
              aria-label="Email"
              required
              autoComplete="email"
              value={auth.email}
              onChange={(e) => actions.update({ email: e.target.value, error: '', notice: '', resendEmail: '' })}
            />
            <PasswordInput
              label="Password"
              value={auth.password}
              shown={auth.showPassword}
              autoComplete={signup ? 'new-password' : 'current-password'}
              toggleNoun="password"
              onChange={(password) => actions.update({ password, error: '' })}
              onToggle={() => actions.update({ showPassword: !auth.showPassword })}
            />
            {signup && (
              <>
                <PasswordInput
                  label="Confirm password"
                  value={auth.confirmPassword}
                  shown={auth.showConfirm}
                  autoComplete="new-password"
                  toggleNoun="confirmed password"
                  onChange={(confirmPassword) => actions.update({ confirmPassword, error: '' })}
                  onToggle={() => actions.update({ showConfirm: !auth.showConfirm })}
                />
                {auth.password !== '' && <PasswordStrength password={auth.password} />}
              </>
            )}
            {!signup && (
              <button type="button" className="auth-forgot" onClick={() => actions.update({ resetView: true, error: '' })}>
                Forgot password?
              </button>
            )}
            <button type="submit" className="btn-primary" disabled={auth.busy}>
              {submitLabel(auth)}
            </button>
          </>
        ) : signup ? (
          <>
            <p className="auth-hint">Creates an anonymous account. You'll get an Account ID to save — no email required.</p>
            <button type="submit" className="btn-primary" disabled={auth.busy}>
              {submitLabel(auth)}
            </button>
          </>
        ) : (
          <>
            <input
              type="text"
              placeholder="Account ID"
              aria-label="Account ID"
              required
              autoComplete="off"
              spellCheck={false}
              value={auth.accountId}
              onChange={(e) => actions.update({ accountId: e.target.value })}
            />
            <button type="submit" className="btn-primary" disabled={auth.busy}>
              {submitLabel(auth)}
            </button>
          </>
        )}
      </form>
      {!revealing && (
        <button type="button" className="auth-switch-link" onClick={() => actions.changeMode(auth.mode === 'email' ? 'accountId' : 'email')}>
          {switchLabel(auth)}
        </button>
      )}
    </>
  );
}

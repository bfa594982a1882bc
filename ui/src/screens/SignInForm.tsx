import { useEffect, useRef, type RefObject } from 'react';
import type { AuthField, AuthState } from '../state/rootState';
import { moveFocus } from '../keyboardFocus';
import { AccountIdReveal } from './AccountIdReveal';
import { errorField, withoutFieldError } from './authForm';
import { FOCUSABLE } from './dialogFocus';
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
  field: AuthField;
  error?: string;
  label: string;
  value: string;
  shown: boolean;
  autoComplete: string;
  toggleNoun: string;
  onChange: (v: string) => void;
  onToggle: () => void;
}

/** The message under a field, named by the field it concerns. */
function FieldError({ field, error }: { field: AuthField; error?: string }) {
  if (!error) return null;
  return (
    <p id={`auth-${field}-error`} className="error-text field-error" role="alert">
      {error}
    </p>
  );
}

/** The attributes that tie a field to its message. */
function fieldMarks(field: AuthField, error?: string) {
  return { 'data-field': field, 'aria-invalid': error ? true : undefined, 'aria-describedby': error ? `auth-${field}-error` : undefined };
}

/**
 * useAuthFocus: the focus follows what the form asks for next — the first
 * control of a mode the person switched to, the new Account ID's controls,
 * the field a failure is about — rather than staying on a link or a button
 * that left the page.
 */
function useAuthFocus(formRef: RefObject<HTMLFormElement | null>, auth: AuthState): void {
  const seen = useRef({ mode: auth.mode, revealing: auth.revealedAccountId !== '', failure: '' });
  const failure = auth.busy ? '' : `${auth.error}|${JSON.stringify(auth.fieldErrors)}`;
  const field = errorField(auth);
  useEffect(() => {
    const form = formRef.current;
    const was = seen.current;
    const revealing = auth.revealedAccountId !== '';
    seen.current = { mode: auth.mode, revealing, failure };
    if (!form) return;
    if (revealing !== was.revealing || (!revealing && auth.mode !== was.mode)) {
      const first = form.querySelector<HTMLElement>('input, button:not(.password-toggle)') ?? form.querySelector<HTMLElement>(FOCUSABLE);
      moveFocus(first);
      return;
    }
    if (failure !== was.failure && field !== null) moveFocus(form.querySelector<HTMLElement>(`[data-field="${field}"]`));
  });
}

function PasswordInput({ field, error, label, value, shown, autoComplete, toggleNoun, onChange, onToggle }: PasswordInputProps) {
  return (
    <div className="password-field">
      <input
        {...fieldMarks(field, error)}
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

/** A password field with its message under it. */
function PasswordRow(p: PasswordInputProps) {
  return (
    <>
      <PasswordInput {...p} />
      <FieldError field={p.field} error={p.error} />
    </>
  );
}

/** The sign-in and sign-up form with its two tabs and two modes, and the Account ID reveal. */
export function SignInForm({ auth, actions }: { auth: AuthState; actions: AuthActions }) {
  const revealing = auth.revealedAccountId !== '';
  const signup = auth.tab === 'signup';
  const formRef = useRef<HTMLFormElement>(null);
  useAuthFocus(formRef, auth);
  const fe = auth.fieldErrors;
  const edited = (field: AuthField) => withoutFieldError(fe, field);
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
        ref={formRef}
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
          <button
            type="button"
            className="btn-outline"
            aria-disabled={auth.resendBusy || undefined}
            onClick={() => {
              if (!auth.resendBusy) actions.resend();
            }}
          >
            {auth.resendBusy ? 'Sending verification email…' : 'Resend verification email'}
          </button>
        )}
        {revealing ? (
          <AccountIdReveal auth={auth} actions={actions} />
        ) : auth.mode === 'email' ? (
          <>
            <input
              {...fieldMarks('email', fe.email)}
              type="email"
              placeholder="Email"
              aria-label="Email"
              required
              autoComplete="email"
              value={auth.email}
              onChange={(e) => actions.update({ email: e.target.value, error: '', fieldErrors: edited('email'), notice: '', resendEmail: '' })}
            />
            <FieldError field="email" error={fe.email} />
            <PasswordRow
              field="password"
              error={fe.password}
              label="Password"
              value={auth.password}
              shown={auth.showPassword}
              autoComplete={signup ? 'new-password' : 'current-password'}
              toggleNoun="password"
              onChange={(password) => actions.update({ password, error: '', fieldErrors: edited('password') })}
              onToggle={() => actions.update({ showPassword: !auth.showPassword })}
            />
            {signup && (
              <>
                <PasswordRow
                  field="confirm"
                  error={fe.confirm}
                  label="Confirm password"
                  value={auth.confirmPassword}
                  shown={auth.showConfirm}
                  autoComplete="new-password"
                  toggleNoun="confirmed password"
                  onChange={(confirmPassword) => actions.update({ confirmPassword, error: '', fieldErrors: edited('confirm') })}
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
              {...fieldMarks('accountId', fe.accountId)}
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

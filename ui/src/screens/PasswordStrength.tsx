import { passwordStrength } from '../api/password';

/** The strength meter under the sign-up password fields. */
export function PasswordStrength({ password }: { password: string }) {
  const { score, label } = passwordStrength(password);
  return (
    <div className={`password-strength score-${label.toLowerCase()}`}>
      <div className="password-strength-head">
        <span>Password strength</span>
        <span className="password-strength-label">{label}</span>
      </div>
      <div className="password-strength-bar" role="progressbar" aria-label="Password strength" aria-valuemin={0} aria-valuemax={4} aria-valuenow={score}>
        <div className="password-strength-fill" style={{ width: `${(score / 4) * 100}%` }} />
      </div>
      <span className="password-strength-hint">10+ characters · uppercase · lowercase · number</span>
    </div>
  );
}

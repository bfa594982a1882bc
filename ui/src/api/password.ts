// Sign-up password rules and the strength meter.

/** passwordProblem answers the first rule a new password breaks, or null when it is accepted. */
export function passwordProblem(password: string, confirmation: string): string | null {
  if (password.length < 10) return 'Password must be at least 10 characters.';
  if (!/[A-Z]/.test(password)) return 'Password must include an uppercase letter.';
  if (!/[a-z]/.test(password)) return 'Password must include a lowercase letter.';
  if (!/[0-9]/.test(password)) return 'Password must include a number.';
  if (confirmation === '') return 'Confirm your password.';
  if (confirmation !== password) return 'Passwords do not match.';
  return null;
}

export type StrengthLabel = 'Weak' | 'Fair' | 'Good' | 'Strong';

/** passwordStrength scores a password 0..4 (length, upper, lower, digit) and names it. */
export function passwordStrength(password: string): { score: number; label: StrengthLabel } {
  const score = [password.length >= 10, /[A-Z]/.test(password), /[a-z]/.test(password), /[0-9]/.test(password)].filter(
    Boolean,
  ).length;
  const label: StrengthLabel = score === 4 ? 'Strong' : score === 3 ? 'Good' : score === 2 ? 'Fair' : 'Weak';
  return { score, label };
}

// The account calls' mapping of the service's words to the texts the
// sign-in screens show.

/** authErrorText turns the service's failure text into the account screens' wording. */
export function authErrorText(input: string): string {
  const s = input.toLowerCase();
  if (s.includes('security check required')) return 'Security check required.';
  if (s.includes('incorrect email or password') || s.includes('invalid email or password')) {
    return 'Incorrect email or password.';
  }
  if (s.includes('email') && (s.includes('invalid') || s.includes('format'))) return 'Invalid email address.';
  if (s.includes('password must be at least')) return 'Password must be at least 10 characters.';
  if (s.includes('password')) return 'Incorrect email or password.';
  if (s.includes('email_not_verified') || s.includes('verify your email')) return 'Verify your email before signing in.';
  if (s.includes('security check failed') || (s.includes('verification failed') && !s.includes('email'))) {
    return 'Security check failed. Complete the check and try again.';
  }
  if (s.includes('complete verification') || s.includes('complete the check')) {
    return 'Complete the security check to continue.';
  }
  if (s.includes('too many')) return input.endsWith('.') ? input : `${input}.`;
  if (s.includes('already exists')) return 'An account with this email already exists.';
  if (s.includes('account') && (s.includes('invalid') || s.includes('not found') || s.includes('id'))) {
    return 'Account ID not found.';
  }
  if (s.startsWith('request failed (')) return 'Could not reach the sign-in service. Check your connection and try again.';
  return input;
}

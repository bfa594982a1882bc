// What the sign-in and sign-up form says about its fields: every rule a new
// password breaks, under the field it concerns, and which field takes the
// focus after a failure, so the person lands where the fix is made.

import type { AuthField, AuthState, FieldErrors } from '../state/rootState';

const LENGTH_RULE = 'be at least 10 characters';
const INCLUDE_RULES: ReadonlyArray<[RegExp, string]> = [
  [/[A-Z]/, 'an uppercase letter'],
  [/[a-z]/, 'a lowercase letter'],
  [/[0-9]/, 'a number'],
];

function inWords(items: string[]): string {
  return items.length < 2 ? (items[0] ?? '') : `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

/** signUpProblems answers every rule the new password and its confirmation break, each under its field; empty when all hold. */
export function signUpProblems(password: string, confirmation: string): FieldErrors {
  const out: FieldErrors = {};
  const includes = INCLUDE_RULES.filter(([rule]) => !rule.test(password)).map(([, words]) => words);
  const parts = [...(password.length < 10 ? [LENGTH_RULE] : []), ...(includes.length > 0 ? [`include ${inWords(includes)}`] : [])];
  if (parts.length > 0) out.password = `Password must ${parts.join(' and ')}.`;
  if (confirmation === '') out.confirm = 'Confirm your password.';
  else if (confirmation !== password) out.confirm = 'Passwords do not match.';
  return out;
}

/** The form's fields in the order they show. */
export const FIELD_ORDER: readonly AuthField[] = ['email', 'password', 'confirm', 'accountId'];

/** errorField answers the field a failure is about (the first with its own message, else the one the message names); null for none. */
export function errorField(auth: Pick<AuthState, 'mode' | 'tab' | 'error' | 'fieldErrors'>): AuthField | null {
  const own = FIELD_ORDER.find((f) => auth.fieldErrors[f]);
  if (own) return own;
  const t = auth.error.toLowerCase();
  if (t === '') return null;
  if (auth.mode === 'accountId') return auth.tab === 'signin' && t.includes('account id') ? 'accountId' : null;
  if (t.includes('password')) return 'password';
  if (t.includes('email')) return 'email';
  return null;
}

/** withoutFieldError: the errors with FIELD's taken away (the person is changing it). */
export function withoutFieldError(errors: FieldErrors, field: AuthField): FieldErrors {
  if (!errors[field]) return errors;
  const { [field]: _gone, ...rest } = errors;
  return rest;
}

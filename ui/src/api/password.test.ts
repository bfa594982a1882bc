import { describe, expect, test } from 'vitest';
import { passwordProblem, passwordStrength } from './password';

describe('passwordProblem', () => {
  test.each([
    ['Short1a', 'Short1a', 'Password must be at least 10 characters.'],
    ['lowercase123', 'lowercase123', 'Password must include an uppercase letter.'],
    ['UPPERCASE123', 'UPPERCASE123', 'Password must include a lowercase letter.'],
    ['NoDigitsHere', 'NoDigitsHere', 'Password must include a number.'],
    ['GoodPassw0rd', '', 'Confirm your password.'],
    ['GoodPassw0rd', 'GoodPassw0rD', 'Passwords do not match.'],
    ['GoodPassw0rd', 'GoodPassw0rd', null],
    ['ÄÖÜäöü12345', 'ÄÖÜäöü12345', 'Password must include an uppercase letter.'],
  ])('%s / %s', (pw, confirm, want) => {
    expect(passwordProblem(pw, confirm)).toBe(want);
  });
});

describe('passwordStrength', () => {
  test.each([
    ['', 0, 'Weak'],
    ['a', 1, 'Weak'],
    ['aA', 2, 'Fair'],
    ['aA1', 3, 'Good'],
    ['aaaaaaaaaa', 2, 'Fair'],
    ['aaaaaaaaA1', 4, 'Strong'],
  ])('%s', (pw, score, label) => {
    expect(passwordStrength(pw)).toEqual({ score, label });
  });
});

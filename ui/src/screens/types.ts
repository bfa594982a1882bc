// What the sign-in views receive from the root.

import type { AuthState } from '../state/rootState';

export interface AuthActions {
  /** Changes inputs and flags; typing handlers pass what they clear too. */
  update(patch: Partial<AuthState>): void;
  submit(): void;
  changeTab(tab: AuthState['tab']): void;
  changeMode(mode: AuthState['mode']): void;
  requestReset(): void;
  resend(address?: string): void;
  copyAccountId(): void;
  continueAfterReveal(): void;
}

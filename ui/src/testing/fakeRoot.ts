// The root's dependencies as every test builds them: a store over the
// state the window starts with (plus the test's changes), fresh working
// values, a Linux desktop, and the two calls the root injects, counted and
// wired as the root wires them unless the test says otherwise.

import { onSessionExpired } from '../root/operations';
import { newWorkingValues, type RootDeps } from '../state/deps';
import { initialRootState, type RootState } from '../state/rootState';
import { createRootStore, type RootStore } from '../state/store';

/** The signed-in user the connection's tests run under. */
export const SIGNED_IN: Partial<RootState> = { user: { account_id: 'A', is_anonymous: true } };

export interface FakeRootOptions {
  linuxDesktop?: boolean;
  /** What a Disconnect started from elsewhere does besides being counted (default: nothing more). */
  startDisconnect?: (d: RootDeps) => void;
}

export interface FakeRoot extends RootDeps {
  /** Disconnects started through startDisconnect. */
  disconnects: number;
  /** Sessions reported lost through sessionExpired. */
  expiries: number;
}

/** fakeStore is the store over the starting state with the given changes. */
export function fakeStore(state: Partial<RootState> = {}): RootStore {
  return createRootStore({ ...initialRootState(true), ...state });
}

/** fakeRoot builds the dependencies over fakeStore(state). */
export function fakeRoot(state: Partial<RootState> = {}, o: FakeRootOptions = {}): FakeRoot {
  const d: FakeRoot = {
    store: fakeStore(state),
    work: newWorkingValues(),
    linuxDesktop: o.linuxDesktop ?? true,
    disconnects: 0,
    expiries: 0,
    startDisconnect: () => {
      d.disconnects += 1;
      o.startDisconnect?.(d);
    },
    sessionExpired: () => {
      d.expiries += 1;
      onSessionExpired(d);
    },
  };
  return d;
}

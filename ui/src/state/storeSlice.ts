// A part of the store's state, read so that a component redraws only when
// that part changes: the statistics poll changes the counts every 1.5 s, and
// a redraw of the whole window for each answer cost more than the answer.

import type { RootState } from './rootState';

/** shallowEqual: the same keys holding the same values (Object.is). */
export function shallowEqual(a: object, b: object): boolean {
  if (a === b) return true;
  const ka = Object.keys(a) as Array<keyof typeof a>;
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is(a[k], b[k]));
}

/**
 * sliceReader answers the slice SELECT takes of the current state, and the
 * very object it answered before while the slice holds the same values, so a
 * reader that compares by identity sees no change.
 */
export function sliceReader<S, T extends object>(get: () => S, select: (s: S) => T): () => T {
  let seen: { state: S; slice: T } | null = null;
  return () => {
    const state = get();
    if (seen !== null && Object.is(seen.state, state)) return seen.slice;
    const next = select(state);
    seen = { state, slice: seen !== null && shallowEqual(seen.slice, next) ? seen.slice : next };
    return seen.slice;
  };
}

/** What the window's frame and its screens read: everything but the live counts. */
export type ShellState = Omit<RootState, 'wgStats'> & {
  /** The session has statistics to show. */
  statsShown: boolean;
  /** Unix seconds of the newest handshake; 0 when unknown. */
  handshakeEpochSec: number;
  /** The native side finds no physical network at all: no link up with a route out. */
  networkGone: boolean;
};

export function shellState(s: RootState): ShellState {
  const { wgStats, ...rest } = s;
  return {
    ...rest,
    statsShown: wgStats !== null, handshakeEpochSec: wgStats?.last_handshake_sec ?? 0,
    networkGone: wgStats?.underlay_present === false,
  };
}

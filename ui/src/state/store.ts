// The root's state in one small store. Asynchronous steps read the
// current values through get() at the moment they test them, so no step
// ever acts on a stale copy; a component redraws only on a change of the
// part it reads (see storeSlice.ts).

import type { AuthState, RootState } from './rootState';

export interface RootStore {
  get(): RootState;
  set(patch: Partial<RootState> | ((s: RootState) => Partial<RootState>)): void;
  setAuth(patch: Partial<AuthState> | ((a: AuthState) => Partial<AuthState>)): void;
  subscribe(listener: () => void): () => void;
}

export function createRootStore(initial: RootState): RootStore {
  let state = initial;
  const listeners = new Set<() => void>();
  const emit = () => {
    for (const l of [...listeners]) l();
  };
  const store: RootStore = {
    get: () => state,
    set(patch) {
      const p = typeof patch === 'function' ? patch(state) : patch;
      // A patch that holds only the values already there is no change: no
      // listener runs and the window does not redraw.
      const keys = Object.keys(p) as Array<keyof RootState>;
      const connectedClears = p.connected === true && state.killSwitchBlocked;
      if (!connectedClears && keys.every((k) => Object.is(state[k], p[k]))) return;
      state = { ...state, ...p };
      if (p.connected === true) state.killSwitchBlocked = false;
      emit();
    },
    setAuth(patch) {
      const p = typeof patch === 'function' ? patch(state.auth) : patch;
      store.set({ auth: { ...state.auth, ...p } });
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}

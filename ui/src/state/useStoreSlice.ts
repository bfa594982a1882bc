import { useMemo, useSyncExternalStore } from 'react';
import type { RootState } from './rootState';
import type { RootStore } from './store';
import { sliceReader } from './storeSlice';

/** useStoreSlice redraws its component only when the selected slice changes; SELECT must be a module-level function. */
export function useStoreSlice<T extends object>(store: RootStore, select: (s: RootState) => T): T {
  const read = useMemo(() => sliceReader(store.get, select), [store, select]);
  return useSyncExternalStore(store.subscribe, read);
}

// The one status message: how it is set, dismissed, and cleared after its
// life when it is neither sticky nor work in progress. The offer of Stealth
// after a connect that got no handshake belongs to that failure's message
// and goes with it.

import type { RootStore } from '../state/store';
import { mapStatusText, progressText, stickyText } from './statusText';

export const STATUS_LIFE_MS = 8_000;

/** setStatus replaces the text (mapped for display) and the sticky flag. */
export function setStatus(store: RootStore, text: string, sticky = false): void {
  store.set({ statusMsg: mapStatusText(text), statusSticky: sticky, blockedAfterFailure: false });
}

/** setStatusText replaces only the text; the sticky flag keeps its value. */
export function setStatusText(store: RootStore, text: string): void {
  store.set({ statusMsg: mapStatusText(text), blockedAfterFailure: false });
}

export function dismissStatus(store: RootStore): void {
  store.set({ statusMsg: '', statusSticky: false, blockedAfterFailure: false });
}

/** statusSticky is what Home shows: the flag or a text that sticks by its words. */
export function statusShownSticky(statusMsg: string, statusSticky: boolean): boolean {
  return statusSticky || stickyText(statusMsg);
}

/**
 * keepStatusLife clears ordinary messages after their life; answers the
 * watcher's removal. Work in progress ("Disconnecting…", "Reconnecting…")
 * is replaced when the work ends, however long it takes: cleared early, the
 * screen would claim the state the work is leaving.
 */
export function keepStatusLife(store: RootStore): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last = { msg: store.get().statusMsg, sticky: store.get().statusSticky };
  const restart = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const { statusMsg, statusSticky } = store.get();
    if (statusMsg === '' || statusShownSticky(statusMsg, statusSticky) || progressText(statusMsg)) return;
    timer = setTimeout(() => {
      timer = null;
      store.set({ statusMsg: '' });
    }, STATUS_LIFE_MS);
  };
  restart();
  const unsubscribe = store.subscribe(() => {
    const { statusMsg, statusSticky } = store.get();
    if (statusMsg === last.msg && statusSticky === last.sticky) return;
    last = { msg: statusMsg, sticky: statusSticky };
    restart();
  });
  return () => {
    unsubscribe();
    if (timer !== null) clearTimeout(timer);
  };
}

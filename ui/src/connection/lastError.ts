// The last error the user saw, kept for the diagnostic report. It may leave
// the device with a support request, so keys, tokens, passwords and tunnel
// configurations are taken out before it is kept anywhere.

import { redactError } from '../redact';
import { LAST_ERROR_KEY } from '../state/storedSettings';
import type { RootStore } from '../state/store';
import { progressText } from './statusText';

const STORED_MAX = 300;

/** recordLastError stores the redacted text; storage failures are ignored. */
export function recordLastError(text: string): void {
  const r = redactError(text);
  if (r === 'none' || /privatekey|presharedkey|\[interface\]/i.test(r)) return;
  try {
    localStorage.setItem(LAST_ERROR_KEY, r.slice(0, STORED_MAX));
  } catch {
    // not kept across runs
  }
}

/** keepLastError makes every new status that is not progress the last error; answers the watcher's removal. */
export function keepLastError(store: RootStore): () => void {
  let last = store.get().statusMsg;
  return store.subscribe(() => {
    const msg = store.get().statusMsg;
    if (msg === last) return;
    last = msg;
    if (msg.trim() === '' || progressText(msg.trim())) return;
    const r = redactError(msg);
    if (r === 'none') return;
    store.set({ lastError: r });
    recordLastError(msg);
  });
}

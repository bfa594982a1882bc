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

/** forgetLastError: nothing is left of the last error, kept or stored. */
function forgetLastError(store: RootStore): void {
  if (store.get().lastError !== '') store.set({ lastError: '' });
  try {
    localStorage.removeItem(LAST_ERROR_KEY);
  } catch {
    // nothing stored to remove
  }
}

/**
 * keepLastError makes every new status that is not progress the last error,
 * until a session comes up: the error it told of is then over, and a report
 * sent while connected must not put it beside "Connected"; answers the
 * watcher's removal.
 */
export function keepLastError(store: RootStore): () => void {
  let last = store.get().statusMsg;
  let connected = store.get().connected;
  return store.subscribe(() => {
    const now = store.get();
    const cameUp = now.connected && !connected;
    connected = now.connected;
    if (cameUp) forgetLastError(store);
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

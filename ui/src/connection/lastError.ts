// The last error the user saw, kept for the diagnostic report. It may leave
// the device with a support request, so keys, tokens, passwords and tunnel
// configurations are taken out before it is kept anywhere.

import type { RootStore } from '../root/store';
import { progressText } from './statusText';

export const LAST_ERROR_KEY = 'tesmora_last_error';
const STORED_MAX = 300;
const REDACT_MAX = 500;
const KEY_LIKE = /[A-Za-z0-9+/]{42,44}=/g;
const CONFIG_LIKE = /\[interface\]|\[peer\]|privatekey|presharedkey/i;

/** redactError answers a one-line text with secrets taken out, or "none". */
export function redactError(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  if (t === '') return 'none';
  let r = t.replace(/\r\n?/g, '\n').slice(0, REDACT_MAX);
  r = r.replace(KEY_LIKE, '[redacted]');
  r = r.replace(/(private\s*key|preshared\s*key|public\s*key)\s*=\s*\S+/gi, '$1=[redacted]');
  r = r.replace(/bearer\s+\S+/gi, 'Bearer [redacted]');
  r = r.replace(/(authorization\s*[:=]\s*)\S+/gi, '$1[redacted]');
  r = r.replace(/(token|password|secret)\s*[:=]\s*\S+/gi, '$1=[redacted]');
  if (CONFIG_LIKE.test(r)) return 'An error occurred (details redacted).';
  const line = r.replace(/\n/g, ' ').trim();
  return line === '' ? 'none' : line;
}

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

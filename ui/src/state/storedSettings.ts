// The settings this device keeps in web storage that the root reads when it
// is created, and their keys.

import { redactError } from '../redact';

export const TRANSPORT_CHOICE_KEY = 'tesmora_stealth_mode';
export const EXCLUDE_LAN_KEY = 'tesmora_exclude_lan';
export const SHARE_DIAGNOSTICS_KEY = 'tesmora_share_diagnostics';
export const LAST_ERROR_KEY = 'tesmora_last_error';

export type TransportChoice = 'auto' | 'udp' | 'stealth';

/** readTransportChoice reads the stored transport choice; older "1"/"0" values still count. */
export function readTransportChoice(): TransportChoice {
  try {
    const v = localStorage.getItem(TRANSPORT_CHOICE_KEY);
    if (v === 'stealth' || v === '1') return 'stealth';
    if (v === 'udp' || v === '0') return 'udp';
  } catch {
    // storage refused: the default
  }
  return 'auto';
}

/** readFlag reads a stored "1"/"0" flag with its default. */
export function readFlag(key: string, fallback: '1' | '0'): boolean {
  try {
    return (localStorage.getItem(key) ?? fallback) === '1';
  } catch {
    return fallback === '1';
  }
}

/** readLastError reads the remembered last error, redacted again; "none" reads as empty. */
export function readLastError(): string {
  let v = '';
  try {
    v = localStorage.getItem(LAST_ERROR_KEY) ?? '';
  } catch {
    return '';
  }
  const r = redactError(v);
  return r === 'none' ? '' : r;
}

/** saveTransportChoice stores the choice; storage failures are ignored. */
export function saveTransportChoice(choice: TransportChoice): void {
  try {
    localStorage.setItem(TRANSPORT_CHOICE_KEY, choice);
  } catch {
    // the choice holds for this run
  }
}

/** writeFlag stores "1" or "0"; storage failures are ignored. */
export function writeFlag(key: string, on: boolean): void {
  try {
    localStorage.setItem(key, on ? '1' : '0');
  } catch {
    // the value holds for this run
  }
}

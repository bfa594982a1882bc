// The two connection settings that live only on this device. Both take
// effect at the next connect; a running tunnel is left as it is, and the
// settings screens say so while one runs.

import type { RootDeps } from '../state/deps';
import { EXCLUDE_LAN_KEY, saveTransportChoice, writeFlag, type TransportChoice } from '../state/storedSettings';

/** chooseTransport makes a new transport choice current and stored. */
export function chooseTransport(d: RootDeps, choice: TransportChoice): void {
  if (!d.linuxDesktop || d.store.get().transportChoice === choice) return;
  saveTransportChoice(choice);
  d.store.set({ transportChoice: choice, settingsChanged: true });
}

/** setExcludeLan turns the local-network exception on or off. */
export function setExcludeLan(d: RootDeps, on: boolean): void {
  if (d.store.get().excludeLan === on) return;
  writeFlag(EXCLUDE_LAN_KEY, on);
  d.store.set({ excludeLan: on, settingsChanged: true });
}

/** reconnectBannerShown: a changed setting waits for the next connect while a session is up. */
export function reconnectBannerShown(s: { settingsChanged: boolean; connected: boolean; reconnecting: boolean }): boolean {
  return s.settingsChanged && (s.connected || s.reconnecting);
}

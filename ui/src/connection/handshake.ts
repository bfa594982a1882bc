// When the newest handshake still shows the tunnel carries traffic.
// WireGuard renews a working session's handshake every two minutes, so one
// that is three minutes old means nothing gets through. The native side
// and the scripts hold the same limit: 180 s is fresh, 181 s is stale.

/** The oldest a handshake may be, in whole seconds, and still count as fresh. */
export const HANDSHAKE_FRESH_S = 180;

/** handshakeFresh: an age in whole seconds between 0 and the limit, both included. */
export function handshakeFresh(ageSec: number): boolean {
  return ageSec >= 0 && ageSec <= HANDSHAKE_FRESH_S;
}

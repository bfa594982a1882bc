// When the newest handshake still shows the tunnel carries traffic.
// WireGuard renews a working session's handshake every two minutes, so one
// that is three minutes old means nothing gets through. The native side
// holds the same limit: 179 s is fresh, 180 s is stale.

/** A handshake this many whole seconds old, or older, is stale. */
export const HANDSHAKE_STALE_S = 180;

/** handshakeFresh: an age in whole seconds (not negative) below the limit. */
export function handshakeFresh(ageSec: number): boolean {
  return ageSec >= 0 && ageSec < HANDSHAKE_STALE_S;
}

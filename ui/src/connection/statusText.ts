// The texts a connection shows: failures turned into what the user can do,
// and the patterns that decide which texts stay until dismissed.

export const TEXT_NETWORK_FAILED = "Couldn't reconnect on this network. Check your connection and try again.";
export const TEXT_ADDRESS_FAILED = "Couldn't start the tunnel. Try connecting again.";
export const TEXT_CONNECTION_FAILED = 'Connection failed';
export const TEXT_STEALTH_UNAVAILABLE = 'Stealth is not available on the VPN node yet. Choose UDP only or try again later.';
export const TEXT_NO_DNS = 'Server did not provide a DNS gateway; connect aborted to avoid unfiltered public DNS.';
export const TEXT_NO_ENGINE = 'WireGuard is unavailable in this build.';
export const TEXT_TIMED_OUT = 'Connection timed out. Check your network and try again.';
export const TEXT_TAP_TO_RECONNECT = 'Tap to reconnect';
export const TEXT_DISCONNECTING = 'Disconnecting…';
export const TEXT_RECONNECTING = 'Reconnecting…';
export const TEXT_DISCONNECT_WARNING = 'Disconnected. If the internet stays blocked, the kill switch may still be on.';
export const TEXT_TEARDOWN_INCOMPLETE = 'kill switch teardown may still be incomplete';

const STICKY = /stealth|kill switch|tap to reconnect|couldn't follow it/i;

/** stickyText reports whether a status text stays until it is dismissed or replaced. */
export function stickyText(text: string): boolean {
  return STICKY.test(text);
}

/** repairText reports whether a status text tells of a repair in progress. */
export function repairText(text: string): boolean {
  return /^reconnecting/i.test(text);
}

/** progressText reports whether a status text tells of work in progress. */
export function progressText(text: string): boolean {
  return /^(restoring|connecting|reconnecting|disconnecting|creating secure|establishing)\b/i.test(text);
}

function networkFailure(t: string): boolean {
  if (t === 'timeout' || t === 'timed out') return true;
  if (['aborterror', 'etimedout', 'error sending request', 'os error', 'exception'].some((w) => t.includes(w))) return true;
  return t.includes('timed out') && !t.includes('try again') && !t.includes('check your');
}

function addressFailure(t: string): boolean {
  return (
    t.includes('cidr notation') ||
    t.includes('prefix is expected') ||
    ['invalid address', 'invalid address prefix', 'missing assigned address'].includes(t) ||
    t.startsWith('invalid allowed ip')
  );
}

/** mapStatusText turns native and service texts into what the status shows; our own texts pass unchanged. */
export function mapStatusText(text: string | null | undefined): string {
  if (text === null || text === undefined) return '';
  const trimmed = text.trim();
  if (trimmed === '') return '';
  const t = trimmed.toLowerCase();
  if (networkFailure(t)) return TEXT_NETWORK_FAILED;
  if (addressFailure(t)) return TEXT_ADDRESS_FAILED;
  return trimmed;
}

/** failureMessage is the text of any failure value. */
export function failureMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (typeof failure === 'object' && failure !== null) {
    const m = (failure as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return TEXT_CONNECTION_FAILED;
}

const STEALTH_ROWS: ReadonlyArray<[(t: string) => boolean, string]> = [
  [
    (t) => (t.includes('wstunnel') || t.includes('stealth engine')) && ['missing', 'not found', 'not bundled'].some((w) => t.includes(w)),
    'Stealth failed: wstunnel is not bundled in this build. Rebuild with the Linux stealth binary, or choose UDP only.',
  ],
  [
    (t) => ['linux desktop', 'linux only', 'available on linux'].some((w) => t.includes(w)),
    'Stealth mode is Linux-only in this build. Choose UDP only to connect with Direct UDP.',
  ],
  [
    (t) => t.includes('failed to start stealth') || t.includes('stealth transport'),
    'Stealth transport failed to start. Check TLS endpoint reachability, or choose UDP only.',
  ],
  [(t) => t.includes('path prefix'), 'Stealth failed: server path prefix missing. Try again later or choose UDP only.'],
  [(t) => /not available on the (server|vpn node)/.test(t), TEXT_STEALTH_UNAVAILABLE],
];

/** leftBlocked reports whether a failed connect says it left the internet blocked (a replaced tunnel that did not come up). */
export function leftBlocked(failure: unknown): boolean {
  return failureMessage(failure).toLowerCase().includes('the internet stays blocked');
}

/** connectFailureText is the status text for a failed connect. */
export function connectFailureText(failure: unknown, stealth: boolean): string {
  const text = failureMessage(failure);
  const t = text.toLowerCase();
  // Said as it is: no row's text may claim the traffic is unprotected.
  if (leftBlocked(failure)) return mapStatusText(text) || TEXT_CONNECTION_FAILED;
  if (stealth || t.includes('stealth') || t.includes('wstunnel')) {
    const row = STEALTH_ROWS.find(([matches]) => matches(t));
    if (row) return row[1];
  }
  if (t.includes('kill switch')) {
    return t.includes('nftables') || t.includes('iptables')
      ? 'Kill switch required: install nftables or iptables, then connect again. There is no off option.'
      : 'Kill switch could not be enabled. Connect was cancelled so traffic stays unprotected only while you fix it.';
  }
  return mapStatusText(text) || TEXT_CONNECTION_FAILED;
}

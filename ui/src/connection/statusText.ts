// The texts a connection shows: failures turned into what the user can do,
// and the patterns that decide which texts stay until dismissed.

import { ApiError } from '../api/errors';
import { TEXT_BAD_CONFIG } from '../api/peers';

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

export const TEXT_PROMPT_DISMISSED = 'Connect was cancelled at the password prompt. Nothing was changed.';
export const TEXT_NOT_AUTHORIZED = 'Connect was cancelled: the system did not allow the change of network settings.';
export const TEXT_NO_PROMPT = 'The password prompt could not be opened. Check that polkit is installed, then try again.';
export const TEXT_NO_NETWORK = 'No network connection was found. Check your connection and try again.';
export const TEXT_NO_SERVER_ROUTE = "Couldn't set up the route to the VPN server. Try connecting again.";
export const TEXT_NO_HANDSHAKE = "Couldn't connect: the VPN server did not answer. Your internet was left as it was.";

export const TEXT_FOLLOW_FAILED = "The network changed and the VPN couldn't follow it. Tap Restore internet, then connect again.";
export const TEXT_SERVER_SILENT =
  "The VPN server stopped answering and the VPN couldn't reconnect. Tap Restore internet, then connect again.";

const RESTORE_STEP = ' Tap Restore internet, then connect again.';

/**
 * shownStatusText is a status as Home shows it on this desktop: a click,
 * not a tap, on controls that show the word; the Restore internet step
 * only while its button is there to click.
 */
export function shownStatusText(text: string, restoreOffered: boolean): string {
  // Every give-up the native side announces (the network moved away, the
  // kill switch removed from outside) ends in the same Restore step.
  if (text.endsWith(RESTORE_STEP)) {
    const head = text.slice(0, -RESTORE_STEP.length);
    return restoreOffered
      ? `${head} Click Restore internet, then connect again.`
      : `${head} Your internet is no longer blocked: connect again when you are ready.`;
  }
  // The round button above says nothing in words, so the text names it by its place.
  if (text === TEXT_TAP_TO_RECONNECT) return 'The VPN is off. Click the round button above to connect again.';
  return text;
}

const STICKY = /stealth|kill switch|tap to reconnect|couldn't follow it|stopped answering/i;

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

// How the runners of root work introduce their failures. The texts after
// them are the scripts' own (written for the person), or the prompt's.
const PROMPT_FAILED = /^pkexec: /i;
const RUNNER_PREFIX = /^(privilege operation failed:|noninteractive sudo failed \(status=[^)]*\):)\s*/i;

// Failures in the native side's or the scripts' own working words, and what
// the person reads instead. A script's log may follow its message on later
// lines; only the message is shown.
const INTERNAL_ROWS: ReadonlyArray<[(t: string) => boolean, string]> = [
  [(t) => t === 'underlay not ready', TEXT_NO_NETWORK],
  [(t) => t === 'endpoint route missing', TEXT_NO_SERVER_ROUTE],
  [(t) => t.startsWith('wireguard handshake with the vpn server failed'), TEXT_NO_HANDSHAKE],
  [(t) => /^failed to (configure|start) .*wireguard/.test(t), TEXT_ADDRESS_FAILED],
  [
    (t) =>
      /^(connect task failed|write (uapi|wg\.conf|script|privileged script)|stat script|spawn privileged command|wait for privileged command|privileged (command stdin|script writer))\b/.test(
        t,
      ) || t.includes('reconnect helper was made for another') || t === 'could not store the reconnect helper',
    TEXT_ADDRESS_FAILED,
  ],
  // The native side's own check of the configuration the service's reply
  // was made into: the reply is what cannot be used.
  [
    (t) =>
      /^(invalid key:|wireguard key must be|invalid (dns address|(lan |wan |stealth )?endpoint|peer id)\b|((lan |wan |stealth )?endpoint must include a port)|too many allowed ip ranges|missing field `)/.test(
        t,
      ) || t.endsWith('contains a control character'),
    TEXT_BAD_CONFIG,
  ],
];

/**
 * plainFailure is a failure's text without the runner's prefix and without
 * the log lines a script may add after its message; a prefix with nothing
 * after it is a script that died without a word.
 */
function plainFailure(trimmed: string): string {
  if (PROMPT_FAILED.test(trimmed)) return TEXT_NO_PROMPT;
  const m = RUNNER_PREFIX.exec(trimmed);
  if (!m) return trimmed;
  const said = trimmed.slice(m[0].length);
  // The prompt's own answers, when the person or the system said no.
  if (/request dismissed/i.test(said)) return TEXT_PROMPT_DISMISSED;
  if (/not authorized/i.test(said)) return TEXT_NOT_AUTHORIZED;
  const first = said
    .split('\n')
    .map((l) => l.trim())
    .find((l) => l !== '');
  return first ?? TEXT_ADDRESS_FAILED;
}

function inWords(text: string): string {
  const t = text.toLowerCase();
  const row = INTERNAL_ROWS.find(([matches]) => matches(t));
  return row ? row[1] : text;
}

/** mapStatusText turns native and service texts into what the status shows; our own texts pass unchanged. */
export function mapStatusText(text: string | null | undefined): string {
  if (text === null || text === undefined) return '';
  const trimmed = plainFailure(text.trim());
  if (trimmed === '') return '';
  const t = trimmed.toLowerCase();
  if (networkFailure(t)) return TEXT_NETWORK_FAILED;
  if (addressFailure(t)) return TEXT_ADDRESS_FAILED;
  return inWords(trimmed);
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
    'Stealth failed: wstunnel is not bundled in this build. Reinstall TesmoraVPN, or choose UDP only on the Stealth screen in Settings.',
  ],
  [
    (t) => ['linux desktop', 'linux only', 'available on linux'].some((w) => t.includes(w)),
    'Stealth mode is Linux-only in this build. Choose UDP only to connect with Direct UDP.',
  ],
  [
    (t) => t.includes('failed to start stealth') || t.includes('stealth transport'),
    'Stealth transport failed to start. Try again, or choose UDP only on the Stealth screen in Settings.',
  ],
  [(t) => t.includes('path prefix'), 'Stealth failed: server path prefix missing. Try again later or choose UDP only.'],
  [(t) => /not available on the (server|vpn node)/.test(t), TEXT_STEALTH_UNAVAILABLE],
];

const BLOCKED_TAIL = '; the internet stays blocked';

/** leftBlocked reports whether a failed connect says it left the internet blocked (a replaced tunnel that did not come up). */
export function leftBlocked(failure: unknown): boolean {
  return failureMessage(failure).toLowerCase().includes(BLOCKED_TAIL.slice(2));
}

/** handshakeFailed reports whether a failed connect found no handshake with the server (the network may drop WireGuard). */
export function handshakeFailed(failure: unknown): boolean {
  return failureMessage(failure).toLowerCase().includes('wireguard handshake with the vpn server failed');
}

/** The blocked form of a failure: what failed in words, then that the internet stays blocked, as the script said it. */
function blockedText(text: string): string {
  const plain = plainFailure(text.trim());
  const at = plain.toLowerCase().indexOf(BLOCKED_TAIL);
  if (at <= 0) return plain;
  const said = plain.slice(0, at);
  const t = said.toLowerCase();
  const words = STEALTH_ROWS.find(([matches]) => matches(t))?.[1] ?? inWords(said);
  // Our words are whole sentences: their first one names what failed.
  const head = words === said ? said : words.split('. ')[0]!.replace(/\.$/, '');
  return head.charAt(0).toUpperCase() + head.slice(1) + plain.slice(at);
}

/** connectFailureText is the status text for a failed connect. */
export function connectFailureText(failure: unknown, stealth: boolean): string {
  // The service calls word their own failures.
  if (failure instanceof ApiError) return failure.message;
  const text = plainFailure(failureMessage(failure).trim());
  const t = text.toLowerCase();
  // Said as it is: no row's text may claim the traffic is unprotected.
  if (leftBlocked(failure)) return blockedText(text) || TEXT_CONNECTION_FAILED;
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

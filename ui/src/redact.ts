// Secrets taken out of a text before it is kept or may leave the device
// (the last error, the diagnostic report): keys, tokens, passwords, e-mail
// addresses and tunnel configurations.

const REDACT_MAX = 500;
// Redaction runs over the whole text before it is cut, so that a cut never
// leaves half a secret that the rules no longer recognise. The cap only
// bounds the work on an absurd input; its own cut lies far past the kept
// part.
const SCAN_MAX = 20_000;
const KEY_LIKE = /[A-Za-z0-9+/]{42,44}=/g;
// A WireGuard key in the engine's own form: 64 hex digits.
const HEX_KEY = /\b[0-9a-fA-F]{64}\b/g;
// A bare JWT: a JSON header ("eyJ") or three long base64url segments.
const JWT = /\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{10,}/g;
const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g;
const CONFIG_LIKE = /\[interface\]|\[peer\]|privatekey|presharedkey/i;

/** redactError answers a one-line text with secrets taken out, or "none". */
export function redactError(text: string | null | undefined): string {
  const t = (text ?? '').trim();
  if (t === '') return 'none';
  let r = t.slice(0, SCAN_MAX).replace(/\r\n?/g, '\n');
  r = r.replace(JWT, '[redacted]');
  r = r.replace(KEY_LIKE, '[redacted]');
  r = r.replace(HEX_KEY, '[redacted]');
  r = r.replace(/(private[\s_]*key|preshared[\s_]*key|public[\s_]*key)["']?\s*[:=]\s*\S+/gi, '$1=[redacted]');
  r = r.replace(/bearer\s+\S+/gi, 'Bearer [redacted]');
  r = r.replace(/(authorization\s*[:=]\s*)\S+/gi, '$1[redacted]');
  r = r.replace(/(token|password|passwd|secret)["']?\s*[:=]\s*\S+/gi, '$1=[redacted]');
  r = r.replace(EMAIL, '[email]');
  if (CONFIG_LIKE.test(r)) return 'An error occurred (details redacted).';
  const line = r.slice(0, REDACT_MAX).replace(/\n/g, ' ').trim();
  return line === '' ? 'none' : line;
}

/** stillSecret reports whether a redaction rule would still change some line of the text. */
export function stillSecret(text: string): boolean {
  return text.split('\n').some((line) => line.trim() !== '' && redactError(line) !== line.trim());
}

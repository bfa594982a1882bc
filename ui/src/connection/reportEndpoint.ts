// The one server endpoint kept for the diagnostic report: never a local
// one, and never a text that could carry a key or a token.

import { stillSecret } from '../redact';

const ENDPOINT_FORM =
  /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]{0,253}[A-Za-z0-9])?|(?:\d{1,3}\.){3}\d{1,3}):(\d{1,5})$/;
const SENSITIVE = /private\s*key|preshared\s*key|public\s*key|authorization|bearer\s|token\s*=|password\s*[:=]|secret\s*[:=]/i;
const KEY_LIKE = /[A-Za-z0-9+/]{42,44}=/;

function safeEndpoint(text: string): string | null {
  const t = text.trim();
  if (t === '' || t.length > 120 || SENSITIVE.test(t) || KEY_LIKE.test(t) || /[\s/=\\]/.test(t) || stillSecret(t)) return null;
  const m = ENDPOINT_FORM.exec(t);
  if (!m) return null;
  const port = Number(m[2]);
  return port >= 1 && port <= 65535 ? t : null;
}

function localEndpoint(text: string): boolean {
  const host = text
    .slice(0, text.lastIndexOf(':'))
    .trim()
    .replace(/^\[(.*)\]$/, '$1')
    .toLowerCase();
  return ['localhost', '127.0.0.1', '0.0.0.0', '::1', '0:0:0:0:0:0:0:1'].includes(host) || host.startsWith('127.');
}

/** pickReportEndpoint answers the first safe, non-local endpoint in the transport's order, or "—". */
export function pickReportEndpoint(active: string, wan: string, stealth: string, transport: string): string {
  const order = transport.trim().toLowerCase() === 'stealth' ? [stealth, wan, active] : [active, wan, stealth];
  for (const candidate of order) {
    const safe = safeEndpoint(candidate ?? '');
    if (safe !== null && !localEndpoint(safe)) return safe;
  }
  return '—';
}

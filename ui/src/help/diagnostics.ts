// The Help screen's plain parts: the diagnostic report (which may leave
// the device, so nothing in it can carry a key, a token or a password),
// the support mail link, the guarded link opener and the clipboard copy.

import { invoke } from '../bridge';
import { redactError, stillSecret } from '../redact';
import { pickReportEndpoint } from '../connection/reportEndpoint';

export const SUPPORT_EMAIL = __DEPLOYMENT__.support_email;
export const MAIL_SUBJECT = 'TesmoraVPN support';
const SITE = `https://${__DEPLOYMENT__.site_host}`;
export const SUPPORT_PAGE = `${SITE}/support`;
export const STEALTH_HELP_PAGE = `${SITE}/support#stealth`;
export const PRIVACY_PAGE = `${SITE}/privacy`;
export const TERMS_PAGE = `${SITE}/terms`;
export const CONTACT_PAGE = `${SITE}/contact`;
/** The interface's own version, shown until the native side names the package's. */
export const INTERFACE_VERSION = '0.2.88';

export const TEXT_LINK_NOT_AVAILABLE = 'That link is not available.';
export const TEXT_COPY_FAILED = 'Could not copy the report.';

const SENSITIVE = /private\s*key|preshared\s*key|public\s*key|authorization|bearer\s|token\s*=|password\s*[:=]|secret\s*[:=]/i;
const KEY_LIKE = /[A-Za-z0-9+/]{42,44}=/;
const VERSION_NAME = /^[0-9A-Za-z][0-9A-Za-z._+-]{0,31}$/;
const REDACTED_REPORT = 'TesmoraVPN diagnostic report\nLast error: details redacted';

export interface ReportInput {
  versionName: string;
  osVersion: string;
  connected: boolean;
  connecting: boolean;
  handshakeEpochMs: number;
  nowMs: number;
  transport: string;
  lastError: string;
  activeEndpoint: string;
}

function cleanOs(text: string): string {
  const t = text.trim().replace(/[\r\n]/g, ' ');
  if (unsafe(t)) return '';
  return t.slice(0, 80);
}

export function handshakeAgeText(epochMs: number, nowMs: number): string {
  if (epochMs <= 0) return '—';
  const s = Math.max(0, Math.floor((nowMs - epochMs) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  return `${Math.floor(s / 3600)}h ago`;
}

// Beyond the sensitive words and key-like texts: anything a redaction rule
// would still take out (a JWT, a hex key, a token or password field, an
// e-mail address).
function unsafe(text: string): boolean {
  return SENSITIVE.test(text) || KEY_LIKE.test(text) || stillSecret(text);
}

/** buildDiagnosticReport: the short report of the connection, or its redacted two-line form. */
export function buildDiagnosticReport(i: ReportInput): string {
  const transport = i.transport.trim().toLowerCase();
  const lines = [
    'TesmoraVPN diagnostic report',
    `App: ${VERSION_NAME.test(i.versionName) ? i.versionName : 'unknown'}`,
    `OS: ${cleanOs(i.osVersion) || 'unknown'}`,
    `Connection: ${i.connected ? 'Connected' : i.connecting ? 'Connecting' : 'Disconnected'}`,
    `Transport: ${transport === 'udp' ? 'UDP' : transport === 'stealth' ? 'Stealth' : '—'}`,
    `Handshake: ${handshakeAgeText(i.handshakeEpochMs, i.nowMs)}`,
    `Endpoint: ${pickReportEndpoint(i.activeEndpoint, '', '', i.transport)}`,
    `Last error: ${redactError(i.lastError)}`,
  ];
  const report = lines.join('\n');
  return unsafe(report) || report.includes('[Interface]') ? REDACTED_REPORT : report;
}

/** supportMailLink: a mailto link to support, with the report in the body when asked. */
export function supportMailLink(include: boolean, report: string): string {
  let body = 'Hello TesmoraVPN Support,\n\n';
  if (include) {
    const t = report.trim();
    const safe = t === '' || unsafe(t) ? REDACTED_REPORT : t;
    body += `---\n${safe}\n`;
  }
  const query = new URLSearchParams({ subject: MAIL_SUBJECT, body }).toString().replace(/\+/g, '%20');
  return `mailto:${SUPPORT_EMAIL}?${query}`;
}

const PAGES = [SUPPORT_PAGE, PRIVACY_PAGE, TERMS_PAGE, CONTACT_PAGE];

/** linkAllowed: only the support address and the service's own help and legal pages. */
export function linkAllowed(url: string): boolean {
  if (url.startsWith(`mailto:${SUPPORT_EMAIL}`)) {
    const rest = url.slice(`mailto:${SUPPORT_EMAIL}`.length);
    return rest === '' || rest.startsWith('?');
  }
  return PAGES.some((p) => url === p || url.startsWith(`${p}#`) || url.startsWith(`${p}?`));
}

/** openExternalLink hands an allowed link to the desktop's opener. */
export async function openExternalLink(url: string, open = (u: string) => invoke('plugin:opener|open_url', { url: u })): Promise<void> {
  if (!linkAllowed(url)) throw new Error(TEXT_LINK_NOT_AVAILABLE);
  await open(url);
}

/** linkFailureText: a page that did not open, with its address to type, as the mail fallback gives the address to write to. */
export function linkFailureText(what: string, url: string): string {
  return `Could not open ${what}. Go to ${url} in your web browser.`;
}

/**
 * openFailureText is what the person reads when a link did not open: the
 * refusal of a link that is not ours, else the action's own fallback. The
 * desktop's own failure ("failed to open mailto:…: Operation not
 * supported", the whole encoded report with it) says nothing a person can
 * act on.
 */
export function openFailureText(err: unknown, fallback: string): string {
  return err instanceof Error && err.message === TEXT_LINK_NOT_AVAILABLE ? TEXT_LINK_NOT_AVAILABLE : fallback;
}

/** copyText puts the text on the clipboard, through the document's copy command when the clipboard API is missing. */
export async function copyText(text: string): Promise<void> {
  if (typeof navigator !== 'undefined' && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.style.position = 'fixed';
  area.style.left = '-9999px';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } finally {
    area.remove();
  }
  if (!ok) throw new Error(TEXT_COPY_FAILED);
}

// The security check. The service's captcha page runs in a hidden frame
// from the start, so a token is often ready before it is needed; a check
// that takes longer than a moment is shown in an overlay so the user can
// complete an interactive challenge. Only messages from the service's web
// site count.

import { WordedError } from '../api/errors';
import { SITE_ORIGIN } from '../api/transport';
import { sandboxedFrame } from '../frames';
import { moveFocus } from '../keyboardFocus';

export const CAPTCHA_TEXT = {
  busy: 'Security check is already in progress.',
  failed: 'Security check failed. Complete the check and try again.',
  timedOut: 'Security check timed out. Try signing in again.',
  cancelled: 'Security check cancelled.',
} as const;

/**
 * What the overlay says. It shows only when the check did not finish on its
 * own, that is when the page asks the person to act.
 */
export const OVERLAY_TEXT = {
  title: 'Complete the security check to continue.',
  hint: 'Click “Verify you are human” below.',
} as const;

export const REVEAL_AFTER_MS = 600;
export const DEFAULT_TIMEOUT_MS = 120_000;

const HOST_STYLE =
  'position:fixed;left:-10000px;top:0;width:360px;height:170px;opacity:0;pointer-events:none;overflow:hidden;';
const FRAME_STYLE = 'width:100%;height:160px;border:0;border-radius:8px;background:#06101c;';
const OVERLAY_STYLE =
  'position:fixed;inset:0;z-index:10000;background:rgba(6,16,28,0.92);display:none;align-items:center;justify-content:center;padding:16px;';
const PANEL_STYLE =
  'width:min(360px,100%);background:#0b1726;border:1px solid #1e2f45;border-radius:12px;padding:12px;display:grid;gap:10px;';

interface Pending {
  resolve(token: string): void;
  reject(err: Error): void;
  timeout: ReturnType<typeof setTimeout>;
  reveal: ReturnType<typeof setTimeout>;
  overlay: HTMLElement;
  panel: HTMLElement;
  cancel: HTMLElement;
  /** Set while the check shows: gives the page back its keys and focus. */
  release: (() => void) | null;
}

let frame: HTMLIFrameElement | null = null;
let host: HTMLElement | null = null;
let cachedToken = '';
let pending: Pending | null = null;
let listening = false;

/** captchaPageUrl is the service's captcha page for this interface's origin. */
export function captchaPageUrl(ownOrigin: string = window.location.origin): string {
  return `${SITE_ORIGIN}/turnstile-mobile?return_origin=${encodeURIComponent(ownOrigin)}`;
}

function resetPage(): void {
  cachedToken = '';
  try {
    frame?.contentWindow?.postMessage({ source: 'tesmora-turnstile-host', type: 'reset' }, SITE_ORIGIN);
  } catch {
    // a frame that is not ready yet makes a fresh token anyway
  }
}

// Ends the pending request exactly once, by whichever event comes first.
function finish(outcome: { token: string } | { error: string }): void {
  const p = pending;
  if (!p) return;
  pending = null;
  clearTimeout(p.timeout);
  clearTimeout(p.reveal);
  p.release?.();
  p.overlay.remove();
  if (frame && host && frame.parentElement !== host) {
    host.appendChild(frame);
    frame.tabIndex = -1;
  }
  if ('token' in outcome) p.resolve(outcome.token);
  else p.reject(new WordedError(outcome.error));
}

function onMessage(event: MessageEvent): void {
  if (event.origin !== SITE_ORIGIN) return;
  const data: unknown = event.data;
  if (typeof data !== 'object' || data === null) return;
  const msg = data as { source?: unknown; type?: unknown; token?: unknown };
  if (msg.source !== 'tesmora-turnstile') return;
  if (msg.type === 'token' && typeof msg.token === 'string' && msg.token !== '') {
    cachedToken = msg.token;
    if (pending) {
      const token = cachedToken;
      resetPage();
      finish({ token });
    }
    return;
  }
  if ((msg.type === 'error' || msg.type === 'expired') && pending) finish({ error: CAPTCHA_TEXT.failed });
}

/** mountCaptchaFrame creates the hidden captcha frame once; later calls do nothing. */
export function mountCaptchaFrame(): void {
  if (frame) return;
  host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  // Off screen and out of the Tab order until the check is revealed.
  host.inert = true;
  host.setAttribute('style', HOST_STYLE);
  frame = sandboxedFrame(document, captchaPageUrl());
  // Named by what it asks of the person, not by the provider's product.
  frame.title = 'Security check';
  frame.tabIndex = -1;
  frame.setAttribute('style', FRAME_STYLE);
  host.appendChild(frame);
  document.body.appendChild(host);
  if (!listening) {
    window.addEventListener('message', onMessage);
    listening = true;
  }
}

function line(text: string, style: string, id: string): HTMLElement {
  const p = document.createElement('p');
  p.id = id;
  p.textContent = text;
  p.setAttribute('style', style);
  return p;
}

/**
 * holdFocus makes the shown check the only thing the keyboard reaches: the
 * rest of the page goes inert, the focus moves into the overlay, Tab stays
 * inside and Escape cancels. Answers what gives it all back.
 */
function holdFocus(overlay: HTMLElement, cancel: HTMLElement): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const madeInert = [...document.body.children].filter(
    (el): el is HTMLElement => el !== overlay && el instanceof HTMLElement && !el.inert,
  );
  for (const el of madeInert) el.inert = true;
  moveFocus(overlay);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      cancel.click();
      return;
    }
    if (e.key !== 'Tab') return;
    // The frame, then Cancel; keys pressed inside the frame stay the frame's.
    const items = [frame, cancel].filter((el): el is HTMLElement => el !== null && overlay.contains(el));
    const active = document.activeElement;
    const at = items.findIndex((el) => el === active);
    e.preventDefault();
    const next = at === -1 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
    moveFocus(items[next]);
  };
  document.addEventListener('keydown', onKey, true);
  return () => {
    document.removeEventListener('keydown', onKey, true);
    for (const el of madeInert) el.inert = false;
    if (before?.isConnected) moveFocus(before);
  };
}

/** getCaptchaToken answers a fresh security-check token, showing the check when it takes a while. */
export function getCaptchaToken(timeoutMs: number = DEFAULT_TIMEOUT_MS): Promise<string> {
  mountCaptchaFrame();
  if (cachedToken !== '') {
    const token = cachedToken;
    resetPage();
    return Promise.resolve(token);
  }
  if (pending) return Promise.reject(new WordedError(CAPTCHA_TEXT.busy));

  const overlay = document.createElement('div');
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-labelledby', 'captcha-title');
  overlay.setAttribute('aria-describedby', 'captcha-hint');
  overlay.tabIndex = -1;
  overlay.setAttribute('style', OVERLAY_STYLE);
  const panel = document.createElement('div');
  panel.setAttribute('style', PANEL_STYLE);
  panel.appendChild(line(OVERLAY_TEXT.title, 'margin:0;color:#9db0c7;font-size:14px;text-align:center;', 'captcha-title'));
  panel.appendChild(line(OVERLAY_TEXT.hint, 'margin:0;color:#9db0c7;font-size:12px;text-align:center;', 'captcha-hint'));
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Cancel';
  cancel.setAttribute('style', 'appearance:none;border:0;background:transparent;color:#9db0c7;padding:8px;cursor:pointer;');
  cancel.addEventListener('click', () => {
    if (pending?.overlay === overlay) finish({ error: CAPTCHA_TEXT.cancelled });
  });
  panel.appendChild(cancel);
  overlay.appendChild(panel);
  document.body.appendChild(overlay);

  return new Promise<string>((resolve, reject) => {
    const request: Pending = {
      resolve,
      reject,
      overlay,
      panel,
      cancel,
      release: null,
      timeout: setTimeout(() => {
        if (pending === request) finish({ error: CAPTCHA_TEXT.timedOut });
      }, timeoutMs),
      reveal: setTimeout(() => {
        if (pending !== request || !frame) return;
        overlay.style.display = 'flex';
        panel.insertBefore(frame, cancel);
        frame.tabIndex = 0;
        request.release = holdFocus(overlay, cancel);
      }, REVEAL_AFTER_MS),
    };
    pending = request;
  });
}

/** Tests only: the frame, its host and the request state start afresh. */
export function resetCaptchaForTests(): void {
  if (pending) finish({ error: CAPTCHA_TEXT.cancelled });
  host?.remove();
  frame = null;
  host = null;
  cachedToken = '';
}

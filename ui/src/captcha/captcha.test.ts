import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CAPTCHA_TEXT, OVERLAY_TEXT, captchaPageUrl, getCaptchaToken, mountCaptchaFrame, resetCaptchaForTests } from './captcha';

const SITE = 'https://www.tesmora.example';

function fromPage(data: unknown, origin = SITE) {
  window.dispatchEvent(new MessageEvent('message', { origin, data }));
}
const token = (t: string) => fromPage({ source: 'tesmora-turnstile', type: 'token', token: t });

function frameEl() {
  return document.querySelector('iframe[title="Security check"]') as HTMLIFrameElement;
}
function overlay() {
  return document.querySelector('[role="dialog"]') as HTMLElement | null;
}
function resets() {
  const post = vi.fn();
  Object.defineProperty(frameEl(), 'contentWindow', { value: { postMessage: post }, configurable: true });
  return post;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetCaptchaForTests();
});
afterEach(() => {
  resetCaptchaForTests();
  vi.useRealTimers();
});

test('the frame is made once, hidden, at the captcha page for our origin', () => {
  mountCaptchaFrame();
  mountCaptchaFrame();
  expect(document.querySelectorAll('iframe')).toHaveLength(1);
  expect(frameEl().src).toBe(captchaPageUrl());
  expect(captchaPageUrl('app://localhost')).toBe(`${SITE}/turnstile-mobile?return_origin=app%3A%2F%2Flocalhost`);
  expect(frameEl().parentElement!.getAttribute('aria-hidden')).toBe('true');
  // out of the Tab order while it is hidden
  expect(frameEl().tabIndex).toBe(-1);
  expect((frameEl().parentElement as HTMLElement & { inert: boolean }).inert).toBe(true);
  // the service's page keeps its own origin but may not navigate or cover ours
  expect(frameEl().getAttribute('sandbox')).toBe('allow-scripts allow-forms allow-same-origin');
});

describe('getCaptchaToken', () => {
  test('a token that arrived earlier is answered at once and the page is reset', async () => {
    mountCaptchaFrame();
    const post = resets();
    token('early');
    await expect(getCaptchaToken()).resolves.toBe('early');
    expect(post).toHaveBeenCalledWith({ source: 'tesmora-turnstile-host', type: 'reset' }, SITE);
    expect(overlay()).toBeNull();
    // the next request waits for a new token
    const next = getCaptchaToken();
    token('second');
    await expect(next).resolves.toBe('second');
  });

  test('a check that ends within 600 ms never shows the overlay', async () => {
    const p = getCaptchaToken();
    await vi.advanceTimersByTimeAsync(599);
    expect(overlay()!.style.display).toBe('none');
    token('quick');
    await expect(p).resolves.toBe('quick');
    expect(overlay()).toBeNull();
  });

  test('after 600 ms the frame moves into the overlay; Cancel puts it back', async () => {
    const p = getCaptchaToken();
    const seen = expect(p).rejects.toThrow(CAPTCHA_TEXT.cancelled);
    await vi.advanceTimersByTimeAsync(600);
    expect(overlay()!.style.display).toBe('flex');
    expect(overlay()!.contains(frameEl())).toBe(true);
    expect(frameEl().nextElementSibling!.textContent).toBe('Cancel');
    (overlay()!.querySelector('button') as HTMLButtonElement).click();
    await seen;
    expect(overlay()).toBeNull();
    expect(frameEl().parentElement!.getAttribute('aria-hidden')).toBe('true');
  // out of the Tab order while it is hidden
  expect(frameEl().tabIndex).toBe(-1);
  expect((frameEl().parentElement as HTMLElement & { inert: boolean }).inert).toBe(true);
  });

  test('the shown check says what to do, holds the keyboard until it ends, then gives the focus back', async () => {
    const page = document.createElement('div');
    const asker = document.createElement('button');
    page.appendChild(asker);
    document.body.appendChild(page);
    asker.focus();
    const p = getCaptchaToken();
    const seen = expect(p).rejects.toThrow(CAPTCHA_TEXT.cancelled);
    await vi.advanceTimersByTimeAsync(600);
    const box = overlay()!;
    expect([...box.querySelectorAll('p')].map((e) => e.textContent)).toEqual([
      'Complete the security check to continue.',
      'Click “Verify you are human” below.',
    ]);
    expect(document.getElementById(box.getAttribute('aria-labelledby')!)!.textContent).toBe(OVERLAY_TEXT.title);
    expect(document.getElementById(box.getAttribute('aria-describedby')!)!.textContent).toBe(OVERLAY_TEXT.hint);
    expect(document.activeElement).toBe(box);
    expect((page as HTMLElement & { inert: boolean }).inert).toBe(true);
    const cancel = box.querySelector('button')!;
    const tab = (shiftKey = false) => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }));
    tab();
    expect(document.activeElement).toBe(frameEl());
    tab();
    expect(document.activeElement).toBe(cancel);
    tab();
    expect(document.activeElement).toBe(frameEl());
    tab(true);
    expect(document.activeElement).toBe(cancel);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await seen;
    expect(overlay()).toBeNull();
    expect((page as HTMLElement & { inert: boolean }).inert).toBe(false);
    expect(document.activeElement).toBe(asker);
    page.remove();
  });

  test('a timeout fails, removes the overlay and returns the frame to its host', async () => {
    const p = getCaptchaToken(5_000);
    const seen = expect(p).rejects.toThrow(CAPTCHA_TEXT.timedOut);
    await vi.advanceTimersByTimeAsync(5_000);
    await seen;
    expect(overlay()).toBeNull();
    expect(frameEl().parentElement!.getAttribute('aria-hidden')).toBe('true');
  // out of the Tab order while it is hidden
  expect(frameEl().tabIndex).toBe(-1);
  expect((frameEl().parentElement as HTMLElement & { inert: boolean }).inert).toBe(true);
  });

  test('a second request while one is pending fails without touching the first', async () => {
    const first = getCaptchaToken();
    await expect(getCaptchaToken()).rejects.toThrow(CAPTCHA_TEXT.busy);
    token('t');
    await expect(first).resolves.toBe('t');
  });

  test.each(['error', 'expired'])('"%s" fails a pending request but leaves a cached token alone', async (type) => {
    const p = getCaptchaToken();
    fromPage({ source: 'tesmora-turnstile', type });
    await expect(p).rejects.toThrow(CAPTCHA_TEXT.failed);
    token('cached');
    fromPage({ source: 'tesmora-turnstile', type });
    await expect(getCaptchaToken()).resolves.toBe('cached');
  });

  test.each([
    ['another origin', { source: 'tesmora-turnstile', type: 'token', token: 'x' }, 'https://evil.example'],
    ['a look-alike origin', { source: 'tesmora-turnstile', type: 'token', token: 'x' }, `${SITE}.evil.example`],
    ['another source', { source: 'other', type: 'token', token: 'x' }, SITE],
    ['an empty token', { source: 'tesmora-turnstile', type: 'token', token: '' }, SITE],
    ['not an object', 'tesmora-turnstile', SITE],
  ])('a message from %s is ignored', async (_n, data, origin) => {
    const p = getCaptchaToken(1_000);
    fromPage(data, origin);
    const seen = expect(p).rejects.toThrow(CAPTCHA_TEXT.timedOut);
    await vi.advanceTimersByTimeAsync(1_000);
    await seen;
  });
});

import { afterEach, expect, test, vi } from 'vitest';
import { apiPost, setSender } from './transport';
import { TEXT_TIMEOUT, friendlyError } from './errors';

afterEach(() => {
  setSender(null);
  vi.useRealTimers();
});

test('a request that never answers ends after 30 seconds with the time-out text', async () => {
  vi.useFakeTimers();
  // A client that answers only by failing when its signal fires, as the native one does.
  setSender(
    (_url, init) =>
      new Promise((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('The request was aborted.', 'AbortError')));
      }),
  );
  const call = apiPost('/api/v1/auth/signin', {});
  const seen = call.catch((e: unknown) => e);
  await vi.advanceTimersByTimeAsync(29_999);
  let settled = false;
  void call.catch(() => (settled = true));
  await Promise.resolve();
  expect(settled).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(friendlyError(await seen)).toBe(TEXT_TIMEOUT);
});

import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from './bridge';
import { fetch } from './http';

type Call = [string, Record<string, unknown>];

const HEAD = {
  status: 200,
  statusText: 'OK',
  url: 'https://api.tesmora.example/api/v1/wg/peers',
  headers: [
    ['content-type', 'application/json'],
    ['set-cookie', 'a=1'],
    ['set-cookie', 'b=2'],
  ],
  rid: 7,
};

/**
 * A native HTTP client stand-in: answers each command from `answers`; a
 * command mapped to 'hang' never answers (until cancelled).
 */
function fakeNative(answers: Record<string, unknown>) {
  const calls: Call[] = [];
  const hanging: Array<(reason: unknown) => void> = [];
  setBridge({
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push([cmd, args]);
      const name = cmd.replace('plugin:http|', '');
      if (name === 'fetch_cancel') {
        for (const fail of hanging.splice(0)) fail('request cancelled');
        return Promise.resolve(null);
      }
      const answer = answers[name];
      if (answer === 'hang') return new Promise((_resolve, reject) => hanging.push(reject));
      if (answer instanceof Error) return Promise.reject(answer.message);
      return Promise.resolve(answer);
    },
  });
  return { calls, commands: () => calls.map(([cmd]) => cmd.replace('plugin:http|', '')) };
}

afterEach(() => setBridge(null));

async function rejection(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => {
      throw new Error('expected a rejection');
    },
    (e: unknown) => e,
  );
}

describe('fetch', () => {
  it('sends the request through the native client and answers a response', async () => {
    const native = fakeNative({ fetch: 7, fetch_send: HEAD, fetch_read_body: '{"peers":[]}' });
    const res = await fetch('https://api.tesmora.example/api/v1/wg/peers', {
      method: 'post',
      headers: { Authorization: 'Bearer t', 'Content-Type': 'application/json' },
      body: '{"a":1}',
      maxRedirections: 0,
    });
    expect(native.calls[0]).toEqual([
      'plugin:http|fetch',
      {
        url: 'https://api.tesmora.example/api/v1/wg/peers',
        method: 'POST',
        headers: [
          ['Authorization', 'Bearer t'],
          ['Content-Type', 'application/json'],
        ],
        body: '{"a":1}',
        maxRedirections: 0,
      },
    ]);
    expect(native.calls[1]).toEqual(['plugin:http|fetch_send', { rid: 7 }]);
    expect(res.status).toBe(200);
    expect(res.ok).toBe(true);
    expect(res.url).toBe(HEAD.url);
    expect(res.headers.get('Content-Type')).toBe('application/json');
    expect(res.headers.get('set-cookie')).toBe('a=1, b=2');
    await expect(res.json()).resolves.toEqual({ peers: [] });
    expect(native.calls[2]).toEqual(['plugin:http|fetch_read_body', { rid: 7 }]);
    expect(res.bodyUsed).toBe(true);
    await expect(res.text()).rejects.toThrow(TypeError);
  });

  it('defaults to GET without body, headers or redirect setting', async () => {
    const native = fakeNative({ fetch: 1, fetch_send: { ...HEAD, rid: 1 } });
    await fetch(new URL('https://www.tesmora.example/x'));
    expect(native.calls[0]?.[1]).toEqual({
      url: 'https://www.tesmora.example/x',
      method: 'GET',
      headers: [],
      body: null,
      maxRedirections: null,
    });
  });

  it('answers a redirect or an error status as it is, with ok false', async () => {
    fakeNative({ fetch: 1, fetch_send: { ...HEAD, status: 302, statusText: 'Found', headers: [['location', '/x']] } });
    const res = await fetch('https://api.tesmora.example/', { maxRedirections: 0 });
    expect(res.status).toBe(302);
    expect(res.ok).toBe(false);
    expect(res.headers.get('location')).toBe('/x');
  });

  it('passes the native failure text on unchanged', async () => {
    const text =
      'error sending request for url (https://api.tesmora.example/): tcp connect error: Connection refused (os error 111)';
    fakeNative({ fetch: 1, fetch_send: new Error(text) });
    const err = await rejection(fetch('https://api.tesmora.example/'));
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
  });

  it('refuses a maxRedirections that is not a whole number of 0 or more', async () => {
    const native = fakeNative({});
    for (const bad of [-1, 1.5, Number.NaN]) {
      await expect(fetch('https://api.tesmora.example/', { maxRedirections: bad })).rejects.toThrow(TypeError);
    }
    expect(native.calls).toEqual([]);
  });

  it('asks for every body at once, so the native request ends even when nobody reads it', async () => {
    const native = fakeNative({ fetch: 7, fetch_send: { ...HEAD, status: 204 }, fetch_read_body: '' });
    const res = await fetch('https://api.tesmora.example/api/v1/wg/peers/1', { method: 'DELETE' });
    expect(res.ok).toBe(true);
    expect(native.commands()).toEqual(['fetch', 'fetch_send', 'fetch_read_body']);
    await expect(res.text()).resolves.toBe('');
    expect(native.commands()).toEqual(['fetch', 'fetch_send', 'fetch_read_body']);
  });

  it('a body read that fails unread is no unhandled rejection; a reader sees it', async () => {
    fakeNative({ fetch: 7, fetch_send: HEAD, fetch_read_body: new Error('response body larger than 4 MiB') });
    const res = await fetch('https://api.tesmora.example/');
    await new Promise((r) => setTimeout(r, 0));
    await expect(res.text()).rejects.toThrow('response body larger than 4 MiB');
  });

  it('cancel drops the body natively and only once', async () => {
    const native = fakeNative({ fetch: 7, fetch_send: HEAD, fetch_read_body: 'hang' });
    const res = await fetch('https://api.tesmora.example/');
    await res.cancel();
    await res.cancel();
    expect(native.commands()).toEqual(['fetch', 'fetch_send', 'fetch_read_body', 'fetch_cancel_body']);
    expect(res.bodyUsed).toBe(true);
  });
});

describe('abort', () => {
  it('an already aborted signal sends nothing', async () => {
    const native = fakeNative({});
    const controller = new AbortController();
    controller.abort();
    const err = await rejection(fetch('https://api.tesmora.example/', { signal: controller.signal }));
    expect((err as DOMException).name).toBe('AbortError');
    expect(native.calls).toEqual([]);
  });

  it('while sending: fails at once with AbortError and cancels the native request', async () => {
    const native = fakeNative({ fetch: 9, fetch_send: 'hang' });
    const controller = new AbortController();
    const pending = fetch('https://api.tesmora.example/', { signal: controller.signal });
    await Promise.resolve();
    await Promise.resolve();
    controller.abort('ignored reason');
    const err = await rejection(pending);
    expect((err as DOMException).name).toBe('AbortError');
    expect(native.calls).toContainEqual(['plugin:http|fetch_cancel', { rid: 9 }]);
  });

  it('while reading the body: the read fails with AbortError', async () => {
    const native = fakeNative({ fetch: 7, fetch_send: HEAD, fetch_read_body: 'hang' });
    const controller = new AbortController();
    const res = await fetch('https://api.tesmora.example/', { signal: controller.signal });
    const reading = res.text();
    controller.abort();
    expect(((await rejection(reading)) as DOMException).name).toBe('AbortError');
    expect(native.commands()).toEqual(['fetch', 'fetch_send', 'fetch_read_body', 'fetch_cancel']);
  });

  it('after the response, before reading: the read fails and the native request is cancelled', async () => {
    const native = fakeNative({ fetch: 7, fetch_send: HEAD, fetch_read_body: 'hang' });
    const controller = new AbortController();
    const res = await fetch('https://api.tesmora.example/', { signal: controller.signal });
    controller.abort();
    expect(((await rejection(res.json())) as DOMException).name).toBe('AbortError');
    expect(native.calls).toContainEqual(['plugin:http|fetch_cancel', { rid: 7 }]);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { getIdentifier, getName, getVersion, invoke, setBridge, type Bridge } from './bridge';

function fakeBridge(impl: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const fn = vi.fn(impl);
  const bridge: Bridge = { invoke: fn };
  return { bridge, fn };
}

function installWindowBridge(impl: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  Object.defineProperty(window, '__TESMORA_IPC__', {
    value: Object.freeze({ invoke: impl }),
    configurable: true,
  });
}

afterEach(() => {
  setBridge(null);
  delete (window as { __TESMORA_IPC__?: unknown }).__TESMORA_IPC__;
});

describe('invoke', () => {
  it('forwards command and args, defaulting args to {}', async () => {
    const { bridge, fn } = fakeBridge(async (cmd, args) => ({ cmd, args }));
    setBridge(bridge);

    await expect(invoke('connect')).resolves.toEqual({ cmd: 'connect', args: {} });
    await expect(invoke('connect', { server: 'de-1' })).resolves.toEqual({
      cmd: 'connect',
      args: { server: 'de-1' },
    });
    expect(fn).toHaveBeenCalledTimes(2);
  });

  const original = new Error('kept as is');
  it.each([
    ['a rejected string', () => Promise.reject('Command foo not found'), 'Command foo not found'],
    ['a string thrown synchronously', () => { throw 'boom'; }, 'boom'],
    ['an object with a message', () => Promise.reject({ message: 'denied' }), 'denied'],
    ['an Error', () => Promise.reject(original), 'kept as is'],
  ])('turns %s into an Error with the native text', async (_label, impl, message) => {
    setBridge({ invoke: impl as Bridge['invoke'] });
    const err = await invoke('foo').then(
      () => { throw new Error('expected a rejection'); },
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(message);
  });

  it('keeps the same Error object when the bridge rejects with one', async () => {
    setBridge({ invoke: () => Promise.reject(original) });
    await expect(invoke('foo')).rejects.toBe(original);
  });

  it('rejects with "native bridge unavailable" when the window has no bridge', async () => {
    await expect(invoke('plugin:app|version')).rejects.toThrowError(/^native bridge unavailable$/);
  });

  it('goes back to the window bridge after setBridge(null)', async () => {
    const windowCalls: Array<[string, Record<string, unknown>]> = [];
    installWindowBridge(async (cmd, args) => {
      windowCalls.push([cmd, args]);
      return 'from window';
    });
    setBridge(fakeBridge(async () => 'from replacement').bridge);
    await expect(invoke('x')).resolves.toBe('from replacement');

    setBridge(null);
    await expect(invoke('x')).resolves.toBe('from window');
    expect(windowCalls).toEqual([['x', {}]]);
  });
});

describe('app queries', () => {
  it.each([
    [getName, 'plugin:app|name'],
    [getVersion, 'plugin:app|version'],
    [getIdentifier, 'plugin:app|identifier'],
  ] as const)('%o asks %s and answers its string', async (query, cmd) => {
    const { bridge, fn } = fakeBridge(async () => 'answer');
    setBridge(bridge);
    await expect(query()).resolves.toBe('answer');
    expect(fn).toHaveBeenCalledWith(cmd, {});
  });

  it.each([[42], [null], [undefined], [{ version: '0.2.99' }], [['0.2.99']]])(
    'rejects a version answer that is not a string: %o',
    async (answer) => {
      setBridge(fakeBridge(async () => answer).bridge);
      await expect(getVersion()).rejects.toThrowError(/plugin:app\|version: expected a string/);
    },
  );
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from './bridge';
import { isPermissionGranted, onAction, onceEach, requestPermission, sendNotification, showDesktopNotification } from './notifications';

afterEach(() => setBridge(null));

/** The native listener: register_listener waits until fire() or remove_listener. */
function fakeListenerNative() {
  const calls: string[] = [];
  let waiting: ((value: unknown) => void) | null = null;
  setBridge({
    invoke(cmd: string) {
      calls.push(cmd);
      if (cmd === 'plugin:notification|register_listener') {
        waiting?.(null);
        return new Promise((resolve) => {
          waiting = resolve;
        });
      }
      if (cmd === 'plugin:notification|remove_listener') {
        waiting?.(null);
        waiting = null;
        return Promise.resolve(null);
      }
      return Promise.reject(`unexpected ${cmd}`);
    },
  });
  return {
    calls,
    fire(event: unknown) {
      const w = waiting;
      waiting = null;
      w?.(event);
    },
    get waiting() {
      return waiting !== null;
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('permission and notify', () => {
  it.each([
    [true, true],
    [false, false],
    ['granted', false],
  ] as const)('native %o reads as granted=%o', async (answer, granted) => {
    setBridge({ invoke: async () => answer });
    await expect(isPermissionGranted()).resolves.toBe(granted);
  });

  it('request answers granted only for "granted"', async () => {
    setBridge({ invoke: async () => 'granted' });
    await expect(requestPermission()).resolves.toBe('granted');
    setBridge({ invoke: async () => 'default' });
    await expect(requestPermission()).resolves.toBe('denied');
  });

  it('sends title and body and answers the id; a native failure rejects', async () => {
    const invoke = vi.fn(async () => 4);
    setBridge({ invoke });
    await expect(sendNotification({ title: 'Tesmora Shield', body: 'blocked' })).resolves.toBe(4);
    expect(invoke).toHaveBeenCalledWith('plugin:notification|notify', { title: 'Tesmora Shield', body: 'blocked' });
    setBridge({ invoke: () => Promise.reject('notification not shown: no notification server answered') });
    await expect(sendNotification({ title: 't' })).rejects.toThrow('no notification server');
  });
});

describe('onAction', () => {
  it('delivers every action to the handlers until they are removed', async () => {
    const native = fakeListenerNative();
    const seen: unknown[] = [];
    const stop = await onAction((a) => seen.push(a));
    await settle();
    expect(native.waiting).toBe(true);

    native.fire({ id: 3, action: 'default' });
    await settle();
    native.fire({ id: 5, action: 'default' });
    await settle();
    expect(seen).toEqual([
      { id: 3, action: 'default' },
      { id: 5, action: 'default' },
    ]);

    stop();
    await settle();
    expect(native.calls.at(-1)).toBe('plugin:notification|remove_listener');
    expect(native.waiting).toBe(false);
    native.fire({ id: 6, action: 'default' });
    await settle();
    expect(seen).toHaveLength(2);
  });

  it('a handler added right after the last one left keeps the loop going', async () => {
    const native = fakeListenerNative();
    const first = vi.fn();
    const second = vi.fn();
    const stop = await onAction(first);
    await settle();
    stop();
    const stopSecond = await onAction(second);
    await settle();
    native.fire({ id: 1, action: 'default' });
    await settle();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ id: 1, action: 'default' });
    stopSecond();
    await settle();
  });

  it('a throwing handler does not stop the others, and a bridge failure ends quietly', async () => {
    const native = fakeListenerNative();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const good = vi.fn();
    const stopBad = await onAction(() => {
      throw new Error('bad handler');
    });
    const stopGood = await onAction(good);
    await settle();
    native.fire({ id: 2, action: 'default' });
    await settle();
    expect(good).toHaveBeenCalledTimes(1);
    stopBad();
    stopGood();
    await settle();

    setBridge(null);  // no native side at all
    const stop = await onAction(good);
    await settle();
    expect(warn).toHaveBeenCalledWith('notification actions unavailable:', 'native bridge unavailable');
    stop();
  });
});

describe('Shield notices on the desktop', () => {
  it.each([
    ['permitted', { is_permission_granted: true, notify: 7 }, true],
    ['asked and granted', { is_permission_granted: false, request_permission: 'granted', notify: 7 }, true],
    ['asked and refused', { is_permission_granted: false, request_permission: 'denied' }, false],
    ['no notification server', { is_permission_granted: true, notify: new Error('no server') }, false],
  ] as const)('%s', async (_name, answers, shown) => {
    const sent: string[] = [];
    setBridge({
      invoke: async (cmd: string) => {
        const key = cmd.replace('plugin:notification|', '') as keyof typeof answers;
        sent.push(key);
        const a = answers[key] as unknown;
        if (a instanceof Error) throw a;
        return a;
      },
    });
    await expect(showDesktopNotification('Tesmora Shield', 'blocked')).resolves.toBe(shown);
    expect(sent.includes('notify')).toBe('notify' in answers);
  });

  it('a second click on the same notification does nothing', () => {
    const open = vi.fn();
    const handler = onceEach(open);
    handler({ id: 4, action: 'default' });
    handler({ id: 4, action: 'Open' });
    handler({ id: 5, action: 'default' });
    expect(open).toHaveBeenCalledTimes(2);
  });
});

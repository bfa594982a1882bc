// The plugins' page scripts, taken from the native sources that inject
// them, run here against a DOM.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import notificationSource from '../../src/shell/notification_plugin.cpp?raw';
import openerSource from '../../src/shell/opener_plugin.cpp?raw';

function pageScript(source: string): string {
  const start = source.indexOf('R"JS(');
  const end = source.indexOf(')JS"', start);
  if (start < 0 || end < 0) throw new Error('no page script in the source');
  return source.slice(start + 'R"JS('.length, end);
}

type Call = [string, Record<string, unknown>];
let calls: Call[] = [];
let answer: (cmd: string) => Promise<unknown> = () => Promise.resolve(null);

beforeAll(() => {
  Object.defineProperty(window, '__TESMORA_IPC__', {
    value: Object.freeze({
      invoke: (cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        return answer(cmd);
      },
    }),
    configurable: true,
  });
});

afterEach(() => {
  calls = [];
  answer = () => Promise.resolve(null);
  document.body.innerHTML = '';
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('opener click handler', () => {
  beforeAll(() => {
    new Function(pageScript(openerSource))();
  });

  function click(html: string, init: MouseEventInit = {}, pagePrevents = false) {
    document.body.innerHTML = html;
    const target = document.querySelector('[data-click]') ?? document.body.firstElementChild!;
    if (pagePrevents) target.addEventListener('click', (e) => e.preventDefault());
    // Runs after the opener's handler: notes its verdict, then keeps the
    // test document from following the link.
    let prevented = false;
    const late = (e: Event) => {
      prevented = e.defaultPrevented;
      e.preventDefault();
    };
    window.addEventListener('click', late);
    target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
    window.removeEventListener('click', late);
    return { prevented, opened: calls.map(([, args]) => args.url) };
  }

  it.each([
    ['a new-window https link', '<a href="https://www.tesmora.example/support" target="_blank">x</a>', {}, 'https://www.tesmora.example/support'],
    ['a new-window http link', '<a href="http://example.org/" target="_blank">x</a>', {}, 'http://example.org/'],
    ['a mail link', '<a href="mailto:support@tesmora.example" target="_blank">x</a>', {}, 'mailto:support@tesmora.example'],
    ['a phone link', '<a href="tel:+15550100" target="_blank">x</a>', {}, 'tel:+15550100'],
    ['a plain link with Ctrl', '<a href="https://example.org/">x</a>', { ctrlKey: true }, 'https://example.org/'],
    ['a plain link with Shift', '<a href="https://example.org/">x</a>', { shiftKey: true }, 'https://example.org/'],
    ['a click inside the link', '<a href="https://example.org/" target="_blank"><span data-click>x</span></a>', {}, 'https://example.org/'],
  ])('opens %s with the desktop handler', (_label, html, init, url) => {
    expect(click(html, init)).toEqual({ prevented: true, opened: [url] });
    expect(calls[0]?.[0]).toBe('plugin:opener|open_url');
  });

  it.each([
    ['a plain link without a modifier', '<a href="https://example.org/">x</a>', {}],
    ['a file link', '<a href="file:///etc/passwd" target="_blank">x</a>', {}],
    ['a script link', '<a href="javascript:void(0)" target="_blank">x</a>', {}],
    ['a link without href', '<a target="_blank">x</a>', {}],
    ['a middle click', '<a href="https://example.org/" target="_blank">x</a>', { button: 1 }],
    ['a click with Meta', '<a href="https://example.org/" target="_blank">x</a>', { metaKey: true }],
    ['a click with Alt', '<a href="https://example.org/" target="_blank">x</a>', { altKey: true }],
    ['a button', '<button>x</button>', { ctrlKey: true }],
  ])('leaves %s alone', (_label, html, init) => {
    expect(click(html, init)).toEqual({ prevented: false, opened: [] });
  });

  it('leaves a click the page already handled alone', () => {
    const html = '<a href="https://example.org/" target="_blank">x</a>';
    expect(click(html, {}, true)).toEqual({ prevented: true, opened: [] });
  });
});

describe('Notification replacement', () => {
  function install(permission: string) {
    answer = (cmd) => {
      if (cmd === 'plugin:notification|notify') return Promise.resolve(1);
      return Promise.resolve(permission);
    };
    new Function(pageScript(notificationSource))();
    return window.Notification;
  }

  it('takes its permission from the plugin when the page loads', async () => {
    const N = install('granted');
    expect(N.permission).toBe('default');
    await settle();
    expect(N.permission).toBe('granted');
    expect(calls).toEqual([['plugin:notification|permission_state', {}]]);
  });

  it('requestPermission asks the plugin and keeps its answer', async () => {
    const N = install('denied');
    await settle();
    expect(N.permission).toBe('denied');
    answer = () => Promise.resolve('granted');
    const seen: string[] = [];
    await expect(N.requestPermission((p) => seen.push(p))).resolves.toBe('granted');
    expect(N.permission).toBe('granted');
    expect(seen).toEqual(['granted']);
    answer = () => Promise.reject('no bus');
    await expect(N.requestPermission()).resolves.toBe('denied');
  });

  it('a new notification sends notify with title and body', async () => {
    const N = install('granted');
    await settle();
    const shown = new Promise((resolve) => {
      const n = new N('Tesmora Shield', { body: 'Tesmora Shield blocked 3 sites' });
      expect(n.title).toBe('Tesmora Shield');
      expect(n.body).toBe('Tesmora Shield blocked 3 sites');
      n.onshow = resolve;
    });
    await shown;
    expect(calls.at(-1)).toEqual([
      'plugin:notification|notify',
      { title: 'Tesmora Shield', body: 'Tesmora Shield blocked 3 sites' },
    ]);
  });

  it('without permission nothing is sent and the notification reports an error', async () => {
    const N = install('denied');
    await settle();
    const failed = new Promise((resolve) => new N('t', { body: 'b' }).addEventListener('error', resolve));
    await failed;
    expect(calls.map(([cmd]) => cmd)).toEqual(['plugin:notification|permission_state']);
    expect(() => new (N as unknown as new () => Notification)()).toThrow(TypeError);
  });
});

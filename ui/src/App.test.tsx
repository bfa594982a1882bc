import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import App from './App';
import { setBridge } from './bridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = container = null;
  setBridge(null);
});

async function renderApp(answer: () => Promise<unknown>) {
  const calls: string[] = [];
  setBridge({
    invoke: (cmd) => {
      calls.push(cmd);
      return answer();
    },
  });
  container = document.body.appendChild(document.createElement('div'));
  root = createRoot(container);
  await act(async () => root!.render(<App />));
  // let the bridge's promise chain settle and React apply the update
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return { view: container, calls };
}

describe('App', () => {
  it('shows the version the native side answers', async () => {
    const { view, calls } = await renderApp(async () => '0.2.99');
    expect(view.querySelector('h1')?.textContent).toBe('TesmoraVPN');
    expect(view.querySelector('[data-testid="app-version"]')?.textContent).toBe('Version 0.2.99');
    expect(calls).toEqual(['plugin:app|version']);
  });

  it.each([
    ['the bridge rejects', () => Promise.reject('Command plugin:app|version not found')],
    ['the answer is not a string', async () => 299],
  ])('shows no version line when %s', async (_label, answer) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { view } = await renderApp(answer);
    expect(view.querySelector('h1')?.textContent).toBe('TesmoraVPN');
    expect(view.querySelector('[data-testid="app-version"]')).toBeNull();
  });
});

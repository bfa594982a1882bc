import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { HeroButton } from './HeroButton';
import type { HeroPhase } from '../connection/homeView';
import { keepRestingClass, WINDOW_RESTING_CLASS } from '../windowAttention';

// Frames and timers under the test's hand; what is still pending after a run
// is what the window would keep doing.
let focused = true;
beforeEach(() => {
  focused = true;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});
const run = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const pending = () => vi.getTimerCount();
const moveFocus = (to: boolean) =>
  act(() => {
    focused = to;
    window.dispatchEvent(new Event(to ? 'focus' : 'blur'));
    vi.advanceTimersByTime(1);
  });

test('frames run while an attempt or a session breathes, and stop at rest once disconnected', () => {
  const view = render(<HeroButton phase="ready" onClick={() => undefined} />);
  const button = view.container.querySelector<HTMLButtonElement>('.hero-circle')!;
  run(100);
  expect(pending()).toBe(0);
  expect(button.style.transform).toBe('scale(1.0000)');

  const phases: HeroPhase[] = ['connecting', 'protected', 'reconnecting'];
  for (const phase of phases) {
    view.rerender(<HeroButton phase={phase} />);
    run(700);
    expect(pending()).toBe(1);
  }
  expect(button.style.transform).not.toBe('scale(1.0000)');

  view.rerender(<HeroButton phase="ready" onClick={() => undefined} />);
  run(100);
  expect(pending()).toBe(0);
  expect(button.style.transform).toBe('scale(1.0000)');
  view.rerender(<HeroButton phase="protected" />);
  run(100);
  view.unmount();
  expect(pending()).toBe(0);
});

test('the window losing focus rests the hero and the root holds its CSS motion; focus takes both up again', () => {
  const stopClass = keepRestingClass();
  const view = render(<HeroButton phase="protected" />);
  const button = view.container.querySelector<HTMLButtonElement>('.hero-circle')!;
  run(1000);
  expect(pending()).toBe(1);
  expect(document.documentElement.classList.contains(WINDOW_RESTING_CLASS)).toBe(false);

  moveFocus(false);
  run(1000);
  expect(pending()).toBe(0);
  expect(button.style.transform).toBe('scale(1.0000)');
  expect(document.documentElement.classList.contains(WINDOW_RESTING_CLASS)).toBe(true);

  moveFocus(true);
  run(1000);
  expect(pending()).toBe(1);
  expect(button.style.transform).not.toBe('scale(1.0000)');
  expect(document.documentElement.classList.contains(WINDOW_RESTING_CLASS)).toBe(false);
  view.unmount();
  stopClass();
});

test('with reduced motion an attempt is drawn once, bright, and asks for no further frame', () => {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce'), addEventListener() {}, removeEventListener() {} }));
  const view = render(<HeroButton phase="connecting" />);
  run(1000);
  expect(pending()).toBe(0);
  expect(view.container.querySelector<HTMLImageElement>('.hero-mark')!.style.opacity).toBe('1');
  view.unmount();
});

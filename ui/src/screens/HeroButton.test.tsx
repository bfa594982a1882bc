import { render } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { HeroButton } from './HeroButton';
import type { HeroPhase } from '../connection/homeView';

// A frame clock under the test's hand: frames run only when it steps, and
// what is still asked for after a step is what the window would keep doing.
let queued = new Map<number, FrameRequestCallback>();
let next = 1;
let now = 0;
const stepFrames = (count: number) => {
  for (let i = 0; i < count; i++) {
    now += 16;
    const due = queued;
    queued = new Map();
    due.forEach((cb) => cb(now));
  }
};

beforeEach(() => {
  queued = new Map();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    queued.set(next, cb);
    return next++;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => queued.delete(id));
});
afterEach(() => vi.unstubAllGlobals());

test('frames run while an attempt or a session breathes, and stop at rest once disconnected', () => {
  const view = render(<HeroButton phase="ready" onClick={() => undefined} />);
  const button = view.container.querySelector<HTMLButtonElement>('.hero-circle')!;
  stepFrames(1);
  expect(queued.size).toBe(0);
  expect(button.style.transform).toBe('scale(1.0000)');

  const phases: HeroPhase[] = ['connecting', 'protected', 'reconnecting'];
  for (const phase of phases) {
    view.rerender(<HeroButton phase={phase} />);
    stepFrames(40);
    expect(queued.size).toBe(1);
  }
  expect(button.style.transform).not.toBe('scale(1.0000)');

  view.rerender(<HeroButton phase="ready" onClick={() => undefined} />);
  stepFrames(1);
  expect(queued.size).toBe(0);
  expect(button.style.transform).toBe('scale(1.0000)');
  view.unmount();
  expect(queued.size).toBe(0);
});

test('with reduced motion an attempt is drawn once, bright, and asks for no further frame', () => {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce'), addEventListener() {}, removeEventListener() {} }));
  const view = render(<HeroButton phase="connecting" />);
  stepFrames(1);
  expect(queued.size).toBe(0);
  expect(view.container.querySelector<HTMLImageElement>('.hero-mark')!.style.opacity).toBe('1');
  view.unmount();
});

import { describe, expect, test } from 'vitest';
import type { Frame } from './heroMotion';
import { type FrameClock, type HeroScene, heroSchedule } from './heroSchedule';

// A page clock under the test's hand: a 60 Hz display beat, and timers that
// fire when their time has come. Whatever is still pending after a run is
// what the window would keep doing on its own.
function fakeClock() {
  const BEAT = 1000 / 60;
  let now = 0;
  let ids = 1;
  const frames = new Map<number, (t: number) => void>();
  const timers = new Map<number, { due: number; fire: () => void }>();
  const clock: FrameClock = {
    requestFrame: (draw) => (frames.set(ids, draw), ids++),
    cancelFrame: (id) => void frames.delete(id),
    setTimer: (fire, ms) => (timers.set(ids, { due: now + ms, fire }), ids++),
    clearTimer: (id) => void timers.delete(id),
  };
  let framesRun = 0;
  /** Runs the page for MS milliseconds of display beats. */
  const run = (ms: number) => {
    const end = now + ms;
    while (now + BEAT <= end + 1e-9) {
      const beat = now + BEAT;
      for (const [id, t] of [...timers].sort((a, b) => a[1].due - b[1].due)) {
        if (t.due > beat) continue;
        timers.delete(id);
        now = Math.max(now, t.due);
        t.fire();
      }
      now = beat;
      const due = [...frames.values()];
      frames.clear();
      for (const draw of due) {
        framesRun++;
        draw(now);
      }
    }
  };
  return {
    clock,
    run,
    idle: () => frames.size === 0 && timers.size === 0,
    framesRun: () => framesRun,
    pendingFrames: () => frames.size,
  };
}

const seen: HeroScene = { phase: 'protected', reducedMotion: false, pressed: false, visible: true, focused: true };

function start(scene: HeroScene) {
  const c = fakeClock();
  const drawn: Frame[] = [];
  const s = heroSchedule(c.clock, (f) => drawn.push(f), scene);
  return { ...c, s, drawn, last: () => drawn[drawn.length - 1] };
}

describe('hero schedule', () => {
  test.each<[string, Partial<HeroScene>, Frame | undefined]>([
    ['disconnected', { phase: 'ready' }, { scale: 1, light: 0 }],
    ['reduced motion, connecting', { phase: 'connecting', reducedMotion: true }, { scale: 1, light: 1 }],
    ['window not focused, connecting', { phase: 'connecting', focused: false }, { scale: 1, light: 1 }],
    ['window not focused, connected', { focused: false }, { scale: 1, light: 1 }],
    ['window hidden', { visible: false }, undefined],
    ['pressed, disconnected', { phase: 'ready', pressed: true }, { scale: 0.94, light: 0 }],
  ])('%s: drawn once at rest, then no frame and no timer', (_name, change, rest) => {
    const h = start({ ...seen, ...change });
    h.run(3000);
    expect(h.drawn).toEqual(rest ? [rest] : []);
    expect(h.idle()).toBe(true);
  });

  test('breathing: at most every second beat, fewer where the wave turns, each step too small to see', () => {
    for (const [phase, maxStepPx] of [
      ['connecting', 0.7],
      ['protected', 0.26],
    ] as const) {
      const h = start({ ...seen, phase });
      h.run(1000); // past the amplitude's tween and the lighting
      const from = h.drawn.length;
      h.run(2560);
      const period = h.drawn.slice(from);
      expect(period.length, phase).toBeLessThanOrEqual(77);
      expect(period.length, phase).toBeGreaterThan(phase === 'protected' ? 10 : 30);
      const steps = period.slice(1).map((f, i) => Math.abs(f.scale - period[i]!.scale) * 59);
      expect(Math.max(...steps), phase).toBeLessThan(maxStepPx);
      expect(h.idle(), phase).toBe(false);
    }
  });

  test('breathing winds down on blur and rests; focus takes it up again without a jump', () => {
    const h = start({ ...seen, phase: 'connecting' });
    h.run(1000);
    const breathing = h.drawn.length;
    h.s.update({ ...seen, phase: 'connecting', focused: false });
    h.run(1000);
    expect(h.last()).toEqual({ scale: 1, light: 1 });
    expect(h.idle()).toBe(true);
    // It shrinks back over the amplitude's 280 ms tween, a display beat a step.
    const down = h.drawn.slice(breathing - 1);
    expect(down.length).toBeLessThan(22);
    expect(Math.max(...down.slice(1).map((f, i) => Math.abs(f.scale - down[i]!.scale) * 59))).toBeLessThan(2);

    const before = h.drawn.length;
    h.s.update({ ...seen, phase: 'connecting' });
    h.run(1000);
    const resumed = h.drawn.slice(before);
    expect(resumed.length).toBeGreaterThan(10);
    // The amplitude grows from nothing and the mark stays lit: no jump, no dim flash.
    expect(resumed[0]?.scale).toBeLessThan(1.01);
    expect(resumed.every((f) => f.light === 1)).toBe(true);
    expect(h.idle()).toBe(false);
  });

  test('each change that matters draws again: phase, preference, press, visibility', () => {
    const h = start({ ...seen, phase: 'ready' });
    h.run(100);
    const steps: [Partial<HeroScene>, boolean][] = [
      [{ phase: 'ready', pressed: true }, false],
      [{ phase: 'connecting' }, true],
      [{ phase: 'connecting', reducedMotion: true }, false],
      [{ phase: 'protected', reducedMotion: true, visible: false }, false],
      [{ phase: 'protected', reducedMotion: false, visible: false }, false],
      [{ phase: 'protected' }, true],
    ];
    for (const [change, breathes] of steps) {
      const drawn = h.drawn.length;
      const scene = { ...seen, ...change };
      h.s.update(scene);
      h.run(500);
      expect(h.drawn.length > drawn, JSON.stringify(change)).toBe(scene.visible);
      expect(h.idle(), JSON.stringify(change)).toBe(!breathes);
    }
  });

  test('hiding the window drops the frame already asked for; stop leaves nothing behind', () => {
    const h = start({ ...seen });
    expect(h.pendingFrames()).toBe(1);
    h.s.update({ ...seen, visible: false });
    expect(h.idle()).toBe(true);
    h.s.update({ ...seen });
    h.run(200);
    h.s.stop();
    expect(h.idle()).toBe(true);
    h.s.update({ ...seen, phase: 'connecting' });
    expect(h.idle()).toBe(true);
  });
});

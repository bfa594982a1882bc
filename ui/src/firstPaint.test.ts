import { describe, expect, test } from 'vitest';
import { FIRST_PAINT_LIMIT_MS, firstPaintGate, type PaintClock } from './firstPaint';

// A clock whose frames and timers run only when the test says so.
function fakeClock(withFrames = true) {
  let now = 0;
  const frames: Array<() => void> = [];
  const timers = new Map<number, { at: number; cb: () => void }>();
  let next = 1;
  const clock: PaintClock = {
    frame: withFrames ? (cb) => frames.push(cb) : undefined,
    later: (cb, ms) => {
      timers.set(next, { at: now + ms, cb });
      return next++;
    },
    cancel: (handle) => void timers.delete(handle as number),
  };
  const runDue = () => {
    for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > now || !timers.has(id)) continue;
      timers.delete(id);
      t.cb();
    }
  };
  return {
    clock,
    paint: () => frames.splice(0).forEach((cb) => cb()),
    advance: (ms: number) => {
      now += ms;
      runDue();
    },
  };
}

describe('the first paint gate', () => {
  test('work waits for the frame and runs in the task after it; later work runs at once', () => {
    const c = fakeClock();
    const after = firstPaintGate(c.clock);
    const ran: string[] = [];
    after(() => ran.push('start-up'));
    c.advance(0);
    expect(ran).toEqual([]);
    c.paint();
    expect(ran).toEqual([]);
    c.advance(0);
    expect(ran).toEqual(['start-up']);
    c.advance(FIRST_PAINT_LIMIT_MS);
    expect(ran).toEqual(['start-up']);
    after(() => ran.push('later'));
    expect(ran).toEqual(['start-up', 'later']);
  });

  test.each([
    ['a window that paints no frame', true],
    ['a page without frame callbacks', false],
  ])('%s still runs its work after the limit', (_name, withFrames) => {
    const c = fakeClock(withFrames);
    const after = firstPaintGate(c.clock);
    let ran = 0;
    after(() => (ran += 1));
    c.advance(FIRST_PAINT_LIMIT_MS - 1);
    expect(ran).toBe(0);
    c.advance(1);
    expect(ran).toBe(1);
    c.paint();
    c.advance(0);
    expect(ran).toBe(1);
  });

  test('cancelled work never runs', () => {
    const c = fakeClock();
    const after = firstPaintGate(c.clock);
    let ran = 0;
    const cancel = after(() => (ran += 1));
    cancel();
    c.paint();
    c.advance(FIRST_PAINT_LIMIT_MS);
    expect(ran).toBe(0);
  });
});

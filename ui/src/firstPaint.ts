// Work the first screen does not need waits until that screen is painted:
// a frame callback runs just before the paint, and a task queued from it
// runs just after. The window's start-up calls (credentials, the stale kill
// switch check, the captcha frame) then no longer hold up its first paint.

/** How long to wait for a frame: a window that is not shown never paints one. */
export const FIRST_PAINT_LIMIT_MS = 100;

export interface PaintClock {
  /** Asks for a callback before the next paint; absent where nothing paints. */
  frame?: (callback: () => void) => unknown;
  later: (callback: () => void, ms: number) => unknown;
  cancel: (handle: unknown) => void;
}

const pageClock = (): PaintClock => ({
  frame: typeof requestAnimationFrame === 'function' ? (cb) => requestAnimationFrame(cb) : undefined,
  later: (cb, ms) => setTimeout(cb, ms),
  cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
});

/**
 * firstPaintGate answers a function that runs work once the first paint is
 * done (or FIRST_PAINT_LIMIT_MS has passed without one), and at once after
 * that; each call answers a cancel for its own work.
 */
export function firstPaintGate(clock: PaintClock = pageClock()): (run: () => void) => () => void {
  let painted = false;
  return (run) => {
    if (painted) {
      run();
      return () => undefined;
    }
    let settled = false;
    const fire = () => {
      if (settled) return;
      settled = true;
      painted = true;
      clock.cancel(limit);
      run();
    };
    const limit = clock.later(fire, FIRST_PAINT_LIMIT_MS);
    clock.frame?.(() => clock.later(fire, 0));
    return () => {
      settled = true;
      clock.cancel(limit);
    };
  };
}

/** The page's own gate. */
export const afterFirstPaint = firstPaintGate();

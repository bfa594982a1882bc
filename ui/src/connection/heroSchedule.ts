// When the hero asks for animation frames. Every frame the web view draws
// while the hero moves is a repaint of the button, its glow and its filtered
// mark; done at the display's rate that is most of a core under software
// rendering. So frames are asked for only while the breathing can be seen
// (the window shown and focused, an attempt or a session, no reduced-motion
// preference), at a rate the slow breathing cannot be told from the
// display's, and the hero otherwise rests: drawn once, then nothing until
// the phase, the preference, a press or the window's state changes.

import type { HeroPhase } from './homeView';
import { type Frame, type MotionMemory, motionFrame, newMotionMemory, settleMotion } from './heroMotion';

/**
 * The wait before asking for the next breathing frame: the frame then comes
 * on every second beat of a 60 Hz display, so the steps stay even. At that
 * rate the button's edge moves at most 0.7 px a step while an attempt
 * breathes and 0.25 px while a session does.
 */
export const BREATH_FRAME_GAP_MS = 25;

export interface HeroScene {
  phase: HeroPhase;
  reducedMotion: boolean;
  pressed: boolean;
  /** The page is shown: the window is neither hidden nor minimised. */
  visible: boolean;
  /** The window is the one the user works in. */
  focused: boolean;
}

/** The frame clock and timers of the page, passed in so the rules run without one. */
export interface FrameClock {
  requestFrame(draw: (t: number) => void): number;
  cancelFrame(id: number): void;
  setTimer(fire: () => void, ms: number): number;
  clearTimer(id: number): void;
}

/** heroBreathes: whether the hero changes from frame to frame in this scene. */
export function heroBreathes(s: HeroScene): boolean {
  return s.visible && s.focused && s.phase !== 'ready' && !s.reducedMotion;
}

export interface HeroSchedule {
  /** Takes the scene now on screen; draws it on the next frame if it changed what is drawn. */
  update(scene: HeroScene): void;
  stop(): void;
}

/** heroSchedule drives DRAW from CLOCK: one frame per change at rest, capped frames while the hero breathes. */
export function heroSchedule(clock: FrameClock, draw: (f: Frame) => void, first: HeroScene): HeroSchedule {
  const memory: MotionMemory = newMotionMemory();
  let scene = first;
  let frame = 0;
  let timer = 0;
  let stopped = false;

  const ask = () => {
    if (frame === 0 && !stopped && scene.visible) frame = clock.requestFrame(step);
  };
  const step = (t: number) => {
    frame = 0;
    const s = scene;
    if (!heroBreathes(s)) {
      draw(settleMotion(memory, t, s.phase, s.pressed));
      return;
    }
    draw(motionFrame(memory, t, s.phase, s.reducedMotion, s.pressed));
    timer = clock.setTimer(() => {
      timer = 0;
      ask();
    }, BREATH_FRAME_GAP_MS);
  };

  ask();
  return {
    update(next) {
      const same =
        next.phase === scene.phase &&
        next.reducedMotion === scene.reducedMotion &&
        next.pressed === scene.pressed &&
        next.visible === scene.visible &&
        next.focused === scene.focused;
      scene = next;
      if (same) return;
      if (timer !== 0) {
        clock.clearTimer(timer);
        timer = 0;
      }
      if (!scene.visible && frame !== 0) {
        clock.cancelFrame(frame);
        frame = 0;
      }
      ask();
    },
    stop() {
      stopped = true;
      if (frame !== 0) clock.cancelFrame(frame);
      if (timer !== 0) clock.clearTimer(timer);
      frame = 0;
      timer = 0;
    },
  };
}

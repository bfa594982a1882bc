// When the hero asks for animation frames. Every frame the web view draws
// while the hero moves is a repaint of the button, its glow and its filtered
// mark; done at the display's rate that is most of a core under software
// rendering. So frames are asked for only while the breathing can be seen
// (the window shown and focused, an attempt or a session, no reduced-motion
// preference), at a rate the slow breathing cannot be told from the
// display's and no faster than its edge moves a quarter pixel; otherwise the
// hero rests: drawn once, then nothing until the phase, the preference, a
// press or the window's state changes.

import type { HeroPhase } from './homeView';
import { breathingWave, type Frame, type MotionMemory, motionFrame, newMotionMemory, settleMotion } from './heroMotion';

/**
 * The wait before asking for the next breathing frame: the frame then comes
 * on every second beat of a 60 Hz display, so the steps stay even. At that
 * rate the button's edge moves at most 0.7 px a step while an attempt
 * breathes and 0.25 px while a session does.
 */
export const BREATH_FRAME_GAP_MS = 25;

const BEAT_MS = 1000 / 60;
/** The button's radius in pixels, and the least move of its edge worth a repaint. */
const EDGE_PX = 59;
const STEP_PX = 0.25;
const LOOK_AHEAD_BEATS = 16;

/**
 * breathGap answers how long to wait after the frame drawn at T before
 * asking for the next one. Once the amplitude and the lighting have settled
 * the scale follows the wave alone, so the wait runs to the last second beat
 * before the button's edge has moved a quarter pixel: fewer repaints where
 * the wave turns slowly, and no step larger than before.
 */
export function breathGap(m: MotionMemory, t: number, drawn: Frame, pressed: boolean): number {
  if (m.tweenStart !== null || drawn.light < 1) return BREATH_FRAME_GAP_MS;
  const press = pressed ? 0.94 : 1;
  const moved = (beats: number) => Math.abs((1 + breathingWave(t + beats * BEAT_MS) * m.amplitude) * press - drawn.scale) * EDGE_PX;
  let beats = 2;
  while (beats + 2 <= LOOK_AHEAD_BEATS && moved(beats + 2) < STEP_PX) beats += 2;
  return BREATH_FRAME_GAP_MS + (beats - 2) * BEAT_MS;
}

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
    const breathes = heroBreathes(s);
    // Losing focus mid-breath, the button shrinks back over the amplitude's
    // tween rather than jumping; a disconnect or the preference rests it at once.
    const windingDown = !breathes && s.phase !== 'ready' && !s.reducedMotion && memory.amplitude > 0;
    if (!breathes && !windingDown) {
      draw(settleMotion(memory, t, s.phase, s.pressed));
      return;
    }
    const drawn = motionFrame(memory, t, s.phase, s.reducedMotion, s.pressed, windingDown);
    draw(drawn);
    // The fade is short and quick: every beat, so that its steps stay small.
    if (windingDown) {
      ask();
      return;
    }
    timer = clock.setTimer(() => {
      timer = 0;
      ask();
    }, breathGap(memory, t, drawn, s.pressed));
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

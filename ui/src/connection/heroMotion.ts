// The hero button's breathing and the mark's lighting, computed per frame
// from the frame clock. Kept out of the component so it can be checked
// without a browser.

import type { HeroPhase } from './homeView';

const BREATH_HALF_MS = 1_280;
const AMPLITUDE_TWEEN_MS = 280;
const LIGHTING_MS = 1_400;

function bezier(p1: number, p2: number, t: number): number {
  const u = 1 - t;
  return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

/** easing: the (0.4, 0, 0.2, 1) timing curve, its parameter found by 16 halvings. */
export function easing(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 16; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(0.4, 0.2, mid) < x) lo = mid;
    else hi = mid;
  }
  return bezier(0, 1, (lo + hi) / 2);
}

export function breathingWave(t: number): number {
  const period = 2 * BREATH_HALF_MS;
  const p = ((t % period) + period) % period;
  return p < BREATH_HALF_MS ? easing(p / BREATH_HALF_MS) : easing(1 - (p - BREATH_HALF_MS) / BREATH_HALF_MS);
}

export interface MotionMemory {
  amplitude: number;
  aim: number | null;
  tweenFrom: number;
  tweenStart: number | null;
  lightingStart: number | null;
}

export function newMotionMemory(): MotionMemory {
  return { amplitude: 0, aim: null, tweenFrom: 0, tweenStart: null, lightingStart: null };
}

export interface Frame {
  scale: number;
  /** 0 dim … 1 bright. */
  light: number;
}

/**
 * motionFrame advances the memory to time t and answers the button's scale
 * and the mark's light. Winding down, the breathing fades out along the
 * amplitude's tween as it does into reduced motion, but without a jump.
 */
export function motionFrame(m: MotionMemory, t: number, phase: HeroPhase, reducedMotion: boolean, pressed: boolean, windingDown = false): Frame {
  const aim = reducedMotion || windingDown ? 0 : phase === 'protected' ? 0.06 : 0.16;
  if (m.aim === null || reducedMotion) {
    m.amplitude = aim;
    m.tweenStart = null;
  } else {
    if (aim !== m.aim) {
      m.tweenFrom = m.amplitude;
      m.tweenStart = t;
    }
    if (m.tweenStart !== null) {
      const x = (t - m.tweenStart) / AMPLITUDE_TWEEN_MS;
      m.amplitude = m.tweenFrom + (aim - m.tweenFrom) * easing(x);
      if (x >= 1) m.tweenStart = null;
    }
  }
  m.aim = aim;
  const scale = (1 + breathingWave(t) * m.amplitude) * (pressed ? 0.94 : 1);

  if (phase === 'ready') m.lightingStart = null;
  else if (m.lightingStart === null && phase !== 'protected') m.lightingStart = t;
  let light = 0;
  if (phase !== 'ready') {
    if (reducedMotion) light = 1;
    else if (m.lightingStart === null) light = phase === 'protected' ? 1 : 0;
    else light = easing((t - m.lightingStart) / LIGHTING_MS);
  }
  return { scale, light };
}

/**
 * settleMotion answers the hero at rest, as it is drawn while it does not
 * move: no breathing, and the mark at the end of its lighting (dim in phase
 * "ready", bright in the others). The memory is left so that breathing
 * taken up again grows from nothing, and the lighting is not run again.
 */
export function settleMotion(m: MotionMemory, t: number, phase: HeroPhase, pressed: boolean): Frame {
  m.amplitude = 0;
  m.aim = 0;
  m.tweenStart = null;
  if (phase === 'ready') m.lightingStart = null;
  else if (m.lightingStart === null || t - m.lightingStart < LIGHTING_MS) m.lightingStart = t - LIGHTING_MS;
  return { scale: pressed ? 0.94 : 1, light: phase === 'ready' ? 0 : 1 };
}

/** markLook blends the mark's dim and bright looks. */
export function markLook(light: number): { filter: string; opacity: number } {
  const mix = (a: number, b: number) => a + (b - a) * light;
  return {
    filter: `brightness(${mix(0.58, 1.08).toFixed(3)}) saturate(${mix(0.48, 1.12).toFixed(3)})`,
    opacity: Number(mix(0.66, 1).toFixed(3)),
  };
}

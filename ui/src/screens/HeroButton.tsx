import { useEffect, useRef, useState } from 'react';
import markUrl from '../style/brand/tesmora-mark.svg?png';
import { actionLabel, type HeroPhase } from '../connection/homeView';
import { type Frame, markLook } from '../connection/heroMotion';
import { type FrameClock, type HeroSchedule, type HeroScene, heroSchedule } from '../connection/heroSchedule';
import { readAttention, watchAttention } from '../windowAttention';

export interface HeroButtonProps {
  phase: HeroPhase;
  /** Absent when the button has no action in this state. */
  onClick?: () => void;
}

const PHASE_CLASS: Record<HeroPhase, string> = {
  ready: 'is-idle',
  connecting: 'is-connecting',
  reconnecting: 'is-connecting',
  disconnecting: 'is-connecting',
  protected: 'is-protected',
};

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

function reducedMotionQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION) : null;
}

const pageClock: FrameClock = {
  requestFrame: (draw) => requestAnimationFrame(draw),
  cancelFrame: (id) => cancelAnimationFrame(id),
  setTimer: (fire, ms) => window.setTimeout(fire, ms),
  clearTimer: (id) => window.clearTimeout(id),
};

/** The one large circular button: connects, disconnects, and breathes while Home shows. */
export function HeroButton({ phase, onClick }: HeroButtonProps) {
  const buttonRef = useRef<HTMLButtonElement>(null);
  const markRef = useRef<HTMLImageElement>(null);
  const [pressed, setPressed] = useState(false);
  const down = pressed && onClick !== undefined;
  const scene = useRef<HeroScene | null>(null);
  const schedule = useRef<HeroSchedule | null>(null);

  // Styles are written straight to the elements: no redraw of the tree. The
  // schedule asks for frames only while the hero breathes where the user
  // can see it; otherwise it draws the hero once at rest.
  useEffect(() => {
    if (typeof requestAnimationFrame !== 'function') return;
    const written = { transform: '', light: -1 };
    const draw = ({ scale, light }: Frame) => {
      // Unchanged values are not written again: a style write costs a restyle.
      const transform = `scale(${scale.toFixed(4)})`;
      if (buttonRef.current && transform !== written.transform) buttonRef.current.style.transform = transform;
      written.transform = transform;
      if (markRef.current && light !== written.light) {
        const look = markLook(light);
        markRef.current.style.filter = look.filter;
        markRef.current.style.opacity = String(look.opacity);
      }
      written.light = light;
    };
    const query = reducedMotionQuery();
    const update = (change: Partial<HeroScene>) => {
      if (scene.current === null) return;
      scene.current = { ...scene.current, ...change, reducedMotion: query?.matches ?? false };
      schedule.current?.update(scene.current);
    };
    scene.current = { phase, pressed: down, reducedMotion: query?.matches ?? false, ...readAttention() };
    const s = heroSchedule(pageClock, draw, scene.current);
    schedule.current = s;
    const preference = () => update({});
    query?.addEventListener?.('change', preference);
    const unwatch = watchAttention((a) => update(a));
    return () => {
      s.stop();
      schedule.current = null;
      scene.current = null;
      query?.removeEventListener?.('change', preference);
      unwatch();
    };
    // The schedule lives as long as the button; the phase and the press reach it below.
  }, []);

  useEffect(() => {
    if (scene.current === null) return;
    scene.current = { ...scene.current, phase, pressed: down, reducedMotion: reducedMotionQuery()?.matches ?? false };
    schedule.current?.update(scene.current);
  }, [phase, down]);

  const label = actionLabel(phase);
  const describedBy = phase === 'ready' ? 'hero-idle-state' : phase === 'protected' ? 'hero-protected-state' : undefined;
  const release = () => setPressed(false);
  return (
    <div className={`hero-connect ${PHASE_CLASS[phase]}`}>
      {/* One "Not connected", the state's heading, which also describes the button. */}
      {phase === 'ready' && (
        <h2 id="hero-idle-state" className="hero-not-connected" tabIndex={-1}>
          Not connected
        </h2>
      )}
      <button
        ref={buttonRef}
        type="button"
        className={`hero-circle${onClick ? '' : ' is-static'}`}
        aria-label={label ?? (phase === 'disconnecting' ? 'Disconnecting' : 'Connecting')}
        aria-disabled={onClick ? undefined : true}
        aria-describedby={describedBy}
        tabIndex={onClick ? undefined : -1}
        onClick={() => {
          if (label !== null && onClick) onClick();
        }}
        onPointerDown={() => setPressed(true)}
        onPointerUp={release}
        onPointerLeave={release}
        onPointerCancel={release}
      >
        <img ref={markRef} className="hero-mark" src={markUrl} alt="" />
      </button>
      {phase === 'protected' && (
        <span id="hero-protected-state" className="sr-only">
          VPN connected
        </span>
      )}
      {phase === 'connecting' && <div className="hero-caption">Connecting…</div>}
      {phase === 'reconnecting' && <div className="hero-caption">Reconnecting…</div>}
      {phase === 'disconnecting' && <div className="hero-caption">Disconnecting…</div>}
      {phase === 'protected' && (
        <div className="hero-caption is-protected">
          Protected
          <small>Your connection is encrypted</small>
        </div>
      )}
    </div>
  );
}

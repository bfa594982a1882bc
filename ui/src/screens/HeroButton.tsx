import { useEffect, useRef, useState } from 'react';
import markUrl from '../style/brand/tesmora-mark.svg?png';
import { actionLabel, type HeroPhase } from '../connection/homeView';
import { markLook, motionFrame, newMotionMemory } from '../connection/heroMotion';

export interface HeroButtonProps {
  phase: HeroPhase;
  /** Absent when the button has no action in this state. */
  onClick?: () => void;
}

const PHASE_CLASS: Record<HeroPhase, string> = {
  ready: 'is-idle',
  connecting: 'is-connecting',
  reconnecting: 'is-connecting',
  protected: 'is-protected',
};

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** The one large circular button: connects, disconnects, and breathes while Home shows. */
export function HeroButton({ phase, onClick }: HeroButtonProps) {
  const buttonRef = useRef<HTMLButtonElement>(null);
  const markRef = useRef<HTMLImageElement>(null);
  const live = useRef({ phase, pressed: false });
  const [pressed, setPressed] = useState(false);
  live.current = { phase, pressed: pressed && onClick !== undefined };

  const memory = useRef(newMotionMemory());
  const written = useRef({ transform: '', light: -1 });

  // Styles are written straight to the elements each frame: no redraw of the
  // tree. Frames run only while something moves: the breathing of an attempt
  // or a session. Disconnected, or with reduced motion, the button is drawn
  // once at rest and no frame is asked for until the phase or a press changes.
  useEffect(() => {
    if (typeof requestAnimationFrame !== 'function') return;
    let frame = 0;
    const write = (scale: number, light: number) => {
      // Unchanged values are not written again: a style write costs a restyle.
      const transform = `scale(${scale.toFixed(4)})`;
      if (buttonRef.current && transform !== written.current.transform) buttonRef.current.style.transform = transform;
      written.current.transform = transform;
      if (markRef.current && light !== written.current.light) {
        const look = markLook(light);
        markRef.current.style.filter = look.filter;
        markRef.current.style.opacity = String(look.opacity);
      }
      written.current.light = light;
    };
    const step = (t: number) => {
      frame = 0;
      const { phase: p, pressed: down } = live.current;
      const reduced = prefersReducedMotion();
      if (p === 'ready') {
        // At rest; the next attempt's breathing grows from nothing.
        const m = memory.current;
        m.amplitude = 0;
        m.aim = 0;
        m.tweenStart = null;
        m.lightingStart = null;
        write(down ? 0.94 : 1, 0);
        return;
      }
      const { scale, light } = motionFrame(memory.current, t, p, reduced, down);
      write(scale, light);
      if (!reduced) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    const query = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    const changed = () => {
      if (frame === 0) frame = requestAnimationFrame(step);
    };
    query?.addEventListener?.('change', changed);
    return () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      query?.removeEventListener?.('change', changed);
    };
  }, [phase, pressed]);

  const label = actionLabel(phase);
  const describedBy = phase === 'ready' ? 'hero-idle-state' : phase === 'protected' ? 'hero-protected-state' : undefined;
  const release = () => setPressed(false);
  return (
    <div className={`hero-connect ${PHASE_CLASS[phase]}`}>
      {phase === 'ready' && <div className="hero-not-connected">Not connected</div>}
      <button
        ref={buttonRef}
        type="button"
        className={`hero-circle${onClick ? '' : ' is-static'}`}
        aria-label={label ?? 'Connecting'}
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
      {phase === 'ready' && (
        <span id="hero-idle-state" className="sr-only">
          Not connected
        </span>
      )}
      {phase === 'protected' && (
        <span id="hero-protected-state" className="sr-only">
          VPN connected
        </span>
      )}
      {phase === 'connecting' && <div className="hero-caption">Connecting…</div>}
      {phase === 'reconnecting' && <div className="hero-caption">Reconnecting…</div>}
      {phase === 'protected' && (
        <div className="hero-caption is-protected">
          Protected
          <small>Your connection is encrypted</small>
        </div>
      )}
    </div>
  );
}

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

  // Styles are written straight to the elements each frame: no redraw of the tree.
  useEffect(() => {
    if (typeof requestAnimationFrame !== 'function') return;
    const memory = newMotionMemory();
    let frame = 0;
    let lastScale = '';
    let lastLight = -1;
    const step = (t: number) => {
      const { phase: p, pressed: down } = live.current;
      const { scale, light } = motionFrame(memory, t, p, prefersReducedMotion(), down);
      // Unchanged values are not written again: a style write costs a restyle.
      const transform = `scale(${scale.toFixed(4)})`;
      if (buttonRef.current && transform !== lastScale) buttonRef.current.style.transform = transform;
      lastScale = transform;
      if (markRef.current && light !== lastLight) {
        const look = markLook(light);
        markRef.current.style.filter = look.filter;
        markRef.current.style.opacity = String(look.opacity);
      }
      lastLight = light;
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);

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

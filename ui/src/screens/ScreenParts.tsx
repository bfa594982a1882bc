// Parts the secondary screens share: the top bar, the reconnect banner and
// the toggle card.

import { useRef, type ReactNode } from 'react';
import { BackIcon } from './icons';
import { useScreenFocus } from './screenFocus';

export interface ScreenTopBarProps {
  eyebrow: string;
  title: string;
  onBack: () => void;
  backLabel?: string;
}

/** The top bar of a screen: Back (which takes the focus when the screen opens; Escape too), eyebrow and title. */
export function ScreenTopBar({ eyebrow, title, onBack, backLabel }: ScreenTopBarProps) {
  const backRef = useRef<HTMLButtonElement>(null);
  useScreenFocus(backRef, onBack);
  return (
    <div className="screen-topbar">
      <button ref={backRef} type="button" className="glass-icon-button screen-back" aria-label={backLabel ?? 'Back'} onClick={onBack}>
        <BackIcon />
      </button>
      <div>
        <p className="screen-eyebrow">{eyebrow}</p>
        <h2 className="screen-title">{title}</h2>
      </div>
    </div>
  );
}

export function ReconnectBanner() {
  return (
    <div className="tunnel-reconnect-banner" role="status">
      <span className="tunnel-reconnect-dot" aria-hidden="true" />
      Reconnect from Home to apply these changes
    </div>
  );
}

/** The switch drawn inside a toggle card; the card itself is the button. */
export function SwitchMark({ on }: { on: boolean }) {
  return (
    <span className={`switch-mark${on ? ' on' : ''}`} aria-hidden="true">
      <span className="switch-knob" />
    </span>
  );
}

export interface ToggleCardProps {
  title: string;
  text: ReactNode;
  on: boolean;
  onToggle: () => void;
  disabled?: boolean;
  label?: string;
  className?: string;
}

/** A card that is one switch: its title, a line of text, and the switch mark. */
export function ToggleCard({ title, text, on, onToggle, disabled, label, className }: ToggleCardProps) {
  return (
    <button
      type="button"
      className={`tunnel-toggle-card${on ? ' is-on' : ''}${className ? ` ${className}` : ''}`}
      aria-pressed={on}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
    >
      <span className="tunnel-toggle-copy">
        <strong>{title}</strong>
        <span>{text}</span>
      </span>
      <SwitchMark on={on} />
    </button>
  );
}

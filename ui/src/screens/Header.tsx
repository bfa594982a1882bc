import type { Ref } from 'react';
import logoUrl from '../style/brand/tesmora-logo.svg?png';
import { GearIcon, QuestionIcon } from './icons';

export interface HeaderProps {
  drawerOpen: boolean;
  onOpenHelp: () => void;
  onToggleDrawer: () => void;
  settingsButtonRef?: Ref<HTMLButtonElement>;
  helpButtonRef?: Ref<HTMLButtonElement>;
  /** A drawer or dialog covers the header. */
  inert?: boolean;
}

/** The dashboard header over Home: the logo, Help and Settings. */
export function Header({ drawerOpen, onOpenHelp, onToggleDrawer, settingsButtonRef, helpButtonRef, inert }: HeaderProps) {
  return (
    <header className="app-header blueprint-header" aria-label="TesmoraVPN" inert={inert}>
      <img className="brand-logo" src={logoUrl} alt="TesmoraVPN" />
      <div className="header-actions">
        <button ref={helpButtonRef} type="button" className="glass-icon-button" aria-label="Help and support" onClick={onOpenHelp}>
          <QuestionIcon />
        </button>
        <button
          ref={settingsButtonRef}
          type="button"
          className="glass-icon-button"
          aria-label="Open settings"
          aria-expanded={drawerOpen}
          aria-controls="settings-drawer"
          onClick={onToggleDrawer}
        >
          <GearIcon />
        </button>
      </div>
    </header>
  );
}

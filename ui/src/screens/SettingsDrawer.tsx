import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { trapTab } from './dialogFocus';
import { focusLost } from './screenFocus';
import { moveFocus } from '../keyboardFocus';
import {
  ChevronRightIcon,
  CrossIcon,
  DoorExitIcon,
  EyeOffIcon,
  ForkIcon,
  GlobeIcon,
  HelpCircleIcon,
  PersonIcon,
  ShieldTickIcon,
  WindowsIcon,
} from './icons';
import type { TransportChoice } from '../state/storedSettings';
import { shieldRows, type ShieldFlags } from '../shield/shield';
import { TRANSPORT_TITLE } from './StealthScreen';

/** shieldNote names the Shield filters that are on, or that none or all are. */
export function shieldNote(flags: ShieldFlags): string {
  const on = shieldRows(flags, null).filter((r) => r.enabled);
  if (on.length === 0) return 'All filters off';
  if (on.length === 4) return 'All filters on';
  const names = on.map((r, i) => (i === 0 ? r.label : r.label.toLowerCase()));
  return `${names.join(' · ')} on`;
}

export interface SettingsDrawerProps {
  open: boolean;
  onClose: () => void;
  /** The Settings button: the focus goes back there once the drawer has slid out. */
  returnFocusRef: RefObject<HTMLElement | null>;
  linuxDesktop: boolean;
  openAccount: () => void;
  openNetworkMap: () => void;
  openHelp: () => void;
  openStealthSettings: () => void;
  openShield: () => void;
  openSplitTunnel: () => void;
  onSignOutEverywhere: () => void;
  onRequestSignOut: () => void;
  /** The current choices the connection rows name. */
  transportChoice: TransportChoice;
  shieldFlags: ShieldFlags;
  excludeLan: boolean;
}

export interface DrawerRow {
  label: string;
  note?: string;
  danger?: boolean;
  icon: () => ReactNode;
  onClick: () => void;
}

export interface DrawerSection {
  label: string;
  name: string;
  rows: DrawerRow[];
}

/** drawerSections: the drawer's rows, in order; Stealth only on the Linux desktop. */
export function drawerSections(p: SettingsDrawerProps): DrawerSection[] {
  const connection: DrawerRow[] = [];
  if (p.linuxDesktop) {
    connection.push({ label: 'Stealth', note: TRANSPORT_TITLE[p.transportChoice], icon: EyeOffIcon, onClick: p.openStealthSettings });
  }
  // Each row names its current choice: the list of every option, read as the row's name, told nothing.
  connection.push(
    { label: 'Tesmora Shield', note: shieldNote(p.shieldFlags), icon: ShieldTickIcon, onClick: p.openShield },
    {
      label: 'Split tunnel',
      note: p.excludeLan ? 'Local network access on' : 'Local network access off',
      icon: ForkIcon,
      onClick: p.openSplitTunnel,
    },
  );
  return [
    {
      label: 'Account & tools',
      name: 'Account and tools',
      rows: [
        { label: 'Account', icon: PersonIcon, onClick: p.openAccount },
        { label: 'Network map', icon: GlobeIcon, onClick: p.openNetworkMap },
        { label: 'Help', note: 'Support and diagnostics', icon: HelpCircleIcon, onClick: p.openHelp },
      ],
    },
    { label: 'Connection', name: 'Connection', rows: connection },
    {
      label: 'Session',
      name: 'Session',
      rows: [
        { label: 'Sign out from all devices', danger: true, icon: WindowsIcon, onClick: p.onSignOutEverywhere },
        { label: 'Sign out from this device', danger: true, icon: DoorExitIcon, onClick: p.onRequestSignOut },
      ],
    },
  ];
}

// Closing waits for the slide-out; without a transition (reduced motion)
// the drawer leaves after this long.
const CLOSE_FALLBACK_MS = 400;

/** The Settings drawer: it slides in from the side and keeps the focus while it shows. */
export function SettingsDrawer(p: SettingsDrawerProps) {
  const [mounted, setMounted] = useState(p.open);
  const [shown, setShown] = useState(false);
  const drawerRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(p.onClose);
  onCloseRef.current = p.onClose;

  // Into the page at once; is-open two frames later so the slide runs.
  useEffect(() => {
    if (!p.open) {
      setShown(false);
      return;
    }
    setMounted(true);
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setShown(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [p.open]);

  // Out of the page once the slide-out has ended.
  useEffect(() => {
    if (p.open || !mounted) return;
    const box = drawerRef.current;
    const leave = () => {
      // A row that opened a screen or a dialog gave the focus to it; only a
      // focus left in the drawer (or on nothing) goes back to Settings.
      const active = document.activeElement;
      const keep = !focusLost() && !(box && active && box.contains(active));
      setMounted(false);
      if (!keep) moveFocus(p.returnFocusRef.current);
    };
    const onEnd = (e: TransitionEvent) => {
      if (e.target === box && e.propertyName === 'transform') leave();
    };
    box?.addEventListener('transitionend', onEnd);
    const timer = setTimeout(leave, CLOSE_FALLBACK_MS);
    return () => {
      box?.removeEventListener('transitionend', onEnd);
      clearTimeout(timer);
    };
  }, [p.open, mounted, p.returnFocusRef]);

  useEffect(() => {
    if (!shown) return;
    moveFocus(closeRef.current);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCloseRef.current();
        return;
      }
      if (drawerRef.current) trapTab(drawerRef.current, e);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [shown]);

  if (!mounted) return null;
  const run = (action: () => void) => () => {
    p.onClose();
    action();
  };
  return (
    <div className={`settings-drawer-root${shown && p.open ? ' is-open' : ''}`} aria-hidden={!(shown && p.open)} inert={!p.open}>
      {/* The pointer's way out; the keyboard's and the screen reader's is the one Close settings in the head. */}
      <button type="button" className="settings-drawer-scrim" aria-hidden="true" tabIndex={-1} onClick={p.onClose} />
      <div ref={drawerRef} id="settings-drawer" className="settings-drawer" role="dialog" aria-modal="true" aria-label="Settings">
        <div className="settings-drawer-head">
          <h2>Settings</h2>
          <button ref={closeRef} type="button" className="settings-drawer-close" aria-label="Close settings" onClick={p.onClose}>
            <CrossIcon />
          </button>
        </div>
        <div className="settings-drawer-body">
          {drawerSections(p).map((section) => (
            <section key={section.label} className="settings-drawer-section" aria-label={section.name}>
              <div className="settings-drawer-label" aria-hidden="true">
                {section.label}
              </div>
              <div className="settings-group">
                {section.rows.map((row) => (
                  <SettingsNavRow key={row.label} {...row} onClick={run(row.onClick)} />
                ))}
              </div>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}

export function SettingsNavRow({ label, note, danger, icon: Icon, onClick }: DrawerRow) {
  return (
    <button
      type="button"
      className={`settings-nav-row${danger ? ' is-danger' : ''}`}
      aria-label={note ? `${label}: ${note}` : undefined}
      onClick={onClick}
    >
      <span className={`settings-nav-icon${danger ? ' is-danger' : ''}`}>
        <Icon />
      </span>
      <span className="settings-nav-copy">
        <span className="settings-nav-label">{label}</span>
        {note && <span className="settings-nav-note">{note}</span>}
      </span>
      {!danger && (
        <span className="settings-chevron">
          <ChevronRightIcon />
        </span>
      )}
    </button>
  );
}

import type { TransportChoice } from '../state/storedSettings';
import { ReconnectBanner, ScreenTopBar } from './ScreenParts';

export interface StealthScreenProps {
  choice: TransportChoice;
  showReconnectBanner: boolean;
  onChange: (choice: TransportChoice) => void;
  onBack: () => void;
}

/** Each transport choice's name, as its card and the Settings row show it. */
export const TRANSPORT_TITLE: Record<TransportChoice, string> = { auto: 'Auto', udp: 'UDP only', stealth: 'Stealth always' };

const CHOICES: { choice: TransportChoice; title: string; text: string }[] = [
  { choice: 'auto', title: TRANSPORT_TITLE.auto, text: 'Uses UDP. If a network blocks it, the app suggests Stealth.' },
  { choice: 'udp', title: TRANSPORT_TITLE.udp, text: 'Plain WireGuard over UDP. Never fall back to Stealth.' },
  { choice: 'stealth', title: TRANSPORT_TITLE.stealth, text: 'Start with WireGuard inside TLS. Use this on networks that block UDP.' },
];

/** The Stealth screen: how the tunnel is carried from the next connect on. */
export function StealthScreen({ choice, showReconnectBanner, onChange, onBack }: StealthScreenProps) {
  return (
    <section className="tunnel-settings" aria-label="Stealth">
      <ScreenTopBar eyebrow="CONNECTION" title="Stealth" onBack={onBack} />
      {showReconnectBanner && <ReconnectBanner />}
      <div className="tunnel-section-label">TRANSPORT</div>
      <p className="tunnel-lead">Choose how TesmoraVPN carries WireGuard. Auto is the default. Reconnect from Home to apply a change.</p>
      <div className="transport-choices">
        {CHOICES.map((c) => {
          const on = c.choice === choice;
          return (
            <button
              key={c.choice}
              type="button"
              className={`transport-choice${on ? ' is-selected' : ''}`}
              aria-pressed={on}
              onClick={() => onChange(c.choice)}
            >
              <span className={`transport-radio${on ? ' is-on' : ''}`} aria-hidden="true" />
              <span className="transport-choice-copy">
                <strong>{c.title}</strong>
                <span>{c.text}</span>
              </span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

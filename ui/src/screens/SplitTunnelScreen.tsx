import { ReconnectBanner, ScreenTopBar, ToggleCard } from './ScreenParts';

export interface SplitTunnelScreenProps {
  excludeLan: boolean;
  showReconnectBanner: boolean;
  onExcludeLanChange: (on: boolean) => void;
  onBack: () => void;
}

/** The Split tunnel screen: the local-network exception, applied at the next connect. */
export function SplitTunnelScreen({ excludeLan, showReconnectBanner, onExcludeLanChange, onBack }: SplitTunnelScreenProps) {
  return (
    <section className="tunnel-settings" aria-label="Split tunnel">
      <ScreenTopBar eyebrow="CONNECTION" title="Split tunnel" onBack={onBack} />
      {showReconnectBanner && <ReconnectBanner />}
      <div className="tunnel-section-label">ROUTING</div>
      <div className="tunnel-route-summary">
        <span className="tunnel-route-dot" aria-hidden="true" />
        <div>
          <strong>Protected connection</strong>
          <p>Route your internet through TesmoraVPN</p>
          <p className="tunnel-route-detail">
            Your browser, apps, and DNS use the encrypted WireGuard tunnel unless you choose a local-network exception below.
          </p>
        </div>
      </div>
      <ToggleCard
        title="Allow local network access"
        text="Keep devices on your home, office, or hotel network reachable. Internet traffic still uses TesmoraVPN."
        on={excludeLan}
        onToggle={() => onExcludeLanChange(!excludeLan)}
      />
    </section>
  );
}

import markUrl from '../style/brand/tesmora-mark.svg?png';

/** Home until the connect screen arrives: the mark and a short line. */
export interface HomePlaceholderProps {
  onOpenAccount: () => void;
  onRequestSignOut: () => void;
  onSignOutEverywhere: () => void;
}

export function HomePlaceholder({ onOpenAccount, onRequestSignOut, onSignOutEverywhere }: HomePlaceholderProps) {
  return (
    <section className="home-stage">
      <img className="hero-mark" src={markUrl} alt="" />
      <p>You are signed in.</p>
      <button type="button" className="btn-outline" onClick={onOpenAccount}>
        Account
      </button>
      <button type="button" className="btn-outline" onClick={onRequestSignOut}>
        Sign out from this device
      </button>
      <button type="button" className="btn-outline" onClick={onSignOutEverywhere}>
        Sign out from all devices
      </button>
    </section>
  );
}

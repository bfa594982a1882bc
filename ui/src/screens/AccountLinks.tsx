/**
 * The account entries under Home. They stand in for the settings drawer's
 * rows until the drawer is built, so a signed-in person can reach the
 * Account screen, the network map and both sign-outs.
 */
export interface AccountLinksProps {
  onOpenAccount: () => void;
  onOpenNetworkMap: () => void;
  onRequestSignOut: () => void;
  onSignOutEverywhere: () => void;
}

export function AccountLinks({ onOpenAccount, onOpenNetworkMap, onRequestSignOut, onSignOutEverywhere }: AccountLinksProps) {
  return (
    <nav className="home-account-links" aria-label="Account">
      <button type="button" className="btn-outline" onClick={onOpenAccount}>
        Account
      </button>
      <button type="button" className="btn-outline" onClick={onOpenNetworkMap}>
        Network map
      </button>
      <button type="button" className="btn-outline" onClick={onRequestSignOut}>
        Sign out from this device
      </button>
      <button type="button" className="btn-outline" onClick={onSignOutEverywhere}>
        Sign out from all devices
      </button>
    </nav>
  );
}

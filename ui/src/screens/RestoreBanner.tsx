export interface RestoreBannerProps {
  restorePending: boolean;
  onRestore: () => void;
  /** A drawer or dialog covers the banner. */
  inert?: boolean;
}

/** The Restore internet banner, shown while a leftover kill switch blocks the internet. */
export function RestoreBanner({ restorePending, onRestore, inert }: RestoreBannerProps) {
  return (
    <div className="killswitch-banner" role="status" inert={inert}>
      <span>Your internet is blocked by leftover TesmoraVPN network settings.</span>
      <button type="button" className="btn-outline" disabled={restorePending} onClick={onRestore}>
        {restorePending ? 'Restoring…' : 'Restore internet'}
      </button>
    </div>
  );
}

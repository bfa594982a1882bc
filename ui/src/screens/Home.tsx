import { useId, useRef, type ReactNode } from 'react';
import { useFocusKept } from './screenFocus';
import type { BlockedCard } from '../state/rootState';
import { disconnectingShown, heroAction, heroPhase, reconnectingShown, shieldLine, statusBlock, statusLine } from '../connection/homeView';
import { HeroButton } from './HeroButton';

export interface ShieldRow {
  label: string;
  enabled: boolean;
  today: number;
  week: number;
}

export interface HomeProps {
  connected: boolean;
  /** An attempt or a reconnect runs. */
  connecting: boolean;
  transport: string;
  blocked: BlockedCard;
  /** The card stands for a connect that just failed: it carries that failure's message, and no second notice shows. */
  blockedByFailure?: boolean;
  onSwitchToStealth: () => void;
  onDismissBlocked: () => void;
  /** The session has statistics; the counts themselves come in liveValues. */
  statsShown: boolean;
  /** The download, upload and handshake row; its texts change in place with every answer. */
  liveValues: ReactNode;
  dnsBlockedThisSession: number | null;
  dnsGateway: string | null;
  shieldRows: ShieldRow[];
  shieldBanner: string;
  onOpenShield: () => void;
  statusMsg: string;
  /** The flag, or a text that sticks by its words. */
  statusSticky: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  onDismissStatus: () => void;
  restorePending: boolean;
  /** A repair under way is of a stalled tunnel on the same network, not of a move. */
  repairStalled?: boolean;
  /** No physical network is there at all. */
  networkGone?: boolean;
  /** A changed setting waits for a reconnect that Home can run now. */
  settingsWaiting?: boolean;
  onReconnectToApply?: () => void;
}

/** Said beside Switch to Stealth: the choice is the person's setting from then on, not this network's. */
export const STEALTH_KEPT_HINT = 'Stealth then stays on for other networks too. You can change it in Settings.';

export interface LiveValuesProps {
  down: ReactNode;
  up: ReactNode;
  age: ReactNode;
}

/**
 * The live counts: download, upload and the handshake's age, each a term
 * and its value, the value named by its term, so a screen reader says
 * which is which (the term comes first in the page and is drawn under its
 * value).
 */
export function LiveValues({ down, up, age }: LiveValuesProps) {
  const id = useId();
  const pair = (key: string, label: string, value: ReactNode) => (
    <div>
      <dt id={`${id}-${key}`}>{label}</dt>
      <dd aria-labelledby={`${id}-${key}`}>
        <strong>{value}</strong>
      </dd>
    </div>
  );
  return (
    <dl className="live-stats-row">
      {pair('down', 'Download', down)}
      {pair('up', 'Upload', up)}
      {pair('age', 'Handshake', age)}
    </dl>
  );
}

/**
 * While a session is up the kill switch blocks everything outside the
 * tunnel, a network's sign-in page included, so the person must leave the
 * session to sign in.
 */
export const SIGN_IN_HINT = 'If this network has a sign-in page, click the round button above to disconnect, sign in, then connect again.';

/** Home: the status block, the hero button, the blocked-network card, live statistics and the status message. */
export function Home(p: HomeProps) {
  const flags = { connected: p.connected, connecting: p.connecting, statusMsg: p.statusMsg, restorePending: p.restorePending };
  const phase = heroPhase(flags);
  const action = heroAction(flags);
  const block = statusBlock(flags, p.transport, p.networkGone ? 'offline' : p.repairStalled ? 'stalled' : 'moved');
  const line = statusLine(flags, p.statusSticky);
  const statsShown = p.connected && p.statsShown && !reconnectingShown(p.statusMsg) && !disconnectingShown(p.statusMsg);
  const enabledRows = p.shieldRows.filter((r) => r.enabled);
  const shield = shieldLine(enabledRows.length > 0);
  const cardHoldsStatus = p.blocked.visible && p.blockedByFailure === true && p.statusMsg !== '';
  const stageRef = useRef<HTMLElement>(null);
  // A button that went with its card (Reconnect, Switch to Stealth,
  // Dismiss) leaves the focus on the round button when it acts, else on
  // the heading that tells the state.
  useFocusKept(stageRef, () => {
    const stage = stageRef.current;
    return stage?.querySelector<HTMLElement>('.hero-circle:not(.is-static)') ?? stage?.querySelector<HTMLElement>('h2') ?? null;
  });

  return (
    <section ref={stageRef} className="home-stage">
      {block && (
        <div className="home-status" aria-live="polite">
          {block.secured ? (
            <>
              <h2 className="home-kicker" tabIndex={-1}>
                {block.kicker}
              </h2>
              {block.chip && <span className="transport-chip">{block.chip}</span>}
            </>
          ) : (
            <>
              <h2 className="home-kicker is-connecting" tabIndex={-1}>
                {block.kicker}
              </h2>
              <p className="home-status-body">{block.body}</p>
            </>
          )}
        </div>
      )}

      <HeroButton
        phase={phase}
        onClick={action === 'connect' ? p.onConnect : action === 'disconnect' ? p.onDisconnect : undefined}
      />

      {p.blocked.visible && (
        <div className="blocked-network-card" role="status">
          {cardHoldsStatus && <p className="blocked-network-failure">{p.statusMsg}</p>}
          <p>This network may be blocking VPN connections.</p>
          <p className="blocked-network-hint">Try another network.</p>
          {p.connected && <p className="blocked-network-hint">{SIGN_IN_HINT}</p>}
          {p.blocked.offerStealth && <p className="blocked-network-hint blocked-network-stealth-note">{STEALTH_KEPT_HINT}</p>}
          <div className="blocked-network-actions">
            {p.blocked.offerStealth && (
              <button type="button" onClick={p.onSwitchToStealth}>
                Switch to Stealth
              </button>
            )}
            <button type="button" className="blocked-network-dismiss" aria-label="Dismiss network notice" onClick={p.onDismissBlocked}>
              Dismiss
            </button>
          </div>
        </div>
      )}

      {p.settingsWaiting && p.onReconnectToApply && (
        <div className="settings-waiting-card">
          <p role="status">Your settings changed. Reconnect to apply them.</p>
          <button type="button" onClick={p.onReconnectToApply}>
            Reconnect
          </button>
        </div>
      )}

      {statsShown && (
        <section className="live-stats" aria-label="Live tunnel statistics">
          <h2 className="live-stats-label">LIVE STATS</h2>
          {p.liveValues}
          {p.dnsBlockedThisSession !== null && (
            <div className="live-stats-dns">
              Shield blocked this session <strong>{p.dnsBlockedThisSession}</strong>
            </div>
          )}
          {p.shieldBanner !== '' && (
            <button type="button" className="live-stats-shield-banner" onClick={p.onOpenShield}>
              {p.shieldBanner}
            </button>
          )}
          {enabledRows.map((r) => (
            <div key={r.label} className="live-stats-dns">
              {r.label} <strong>{r.today}</strong> today · <strong>{r.week}</strong> this week
            </div>
          ))}
          {enabledRows.length > 0 && <div className="live-stats-shield-note">Today and this week are UTC, for this account.</div>}
          <div className="live-stats-dns-status" role="status">
            <strong>{shield.title}</strong> Gateway {p.dnsGateway ?? 'Tunnel gateway'} · {shield.tail}
          </div>
          <div className="killswitch-status">Kill switch on. Non-VPN traffic stays blocked until you disconnect.</div>
        </section>
      )}

      {line && !cardHoldsStatus && (
        <div className={`status-msg ${line.tone}${line.sticky ? ' sticky' : ''}`}>
          <span role="status">{p.statusMsg}</span>
          {line.sticky && (
            <button type="button" className="status-dismiss" aria-label="Dismiss message" onClick={p.onDismissStatus}>
              Dismiss
            </button>
          )}
        </div>
      )}
    </section>
  );
}

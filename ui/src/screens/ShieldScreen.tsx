import type { ShieldFlags, ShieldGroup, ShieldNoticePrefs, ShieldRow } from '../shield/shield';
import { GROUP_FLAG } from '../shield/shield';
import { ScreenTopBar, ToggleCard } from './ScreenParts';

export interface ShieldScreenProps {
  flags: ShieldFlags;
  noticePrefs: ShieldNoticePrefs;
  rows: ShieldRow[];
  connected: boolean;
  error: string;
  onChange: (flags: ShieldFlags) => void;
  onNoticeChange: (prefs: ShieldNoticePrefs) => void;
  onBack: () => void;
}

const FILTERS: { flag: keyof ShieldFlags; title: string; text: string }[] = [
  { flag: 'block_ads', title: 'Block ads', text: 'Stop known ad domains from resolving. A page can still show an ad that is not a separate domain.' },
  { flag: 'block_malicious', title: 'Block malicious sites', text: 'Malware, phishing, scam, and cryptomining domains.' },
  {
    flag: 'block_trackers',
    title: 'Block trackers',
    text: 'Stop known tracker domains from resolving. A tracker served from the site itself can still run.',
  },
  { flag: 'block_adult', title: 'Block adult sites', text: 'Known adult domains. Shield does not scan page content.' },
];

const NOTICE_NAMES: { group: ShieldGroup; name: string }[] = [
  { group: 'malicious', name: 'Malicious sites' },
  { group: 'trackers', name: 'Trackers' },
  { group: 'ads', name: 'Ads' },
  { group: 'adult', name: 'Adult sites' },
];

/** The Shield screen: the DNS filters, what they blocked, and which blocks are announced. */
export function ShieldScreen(p: ShieldScreenProps) {
  return (
    <section className="tunnel-settings" aria-label="Tesmora Shield">
      <ScreenTopBar eyebrow="CONNECTION" title="Tesmora Shield" onBack={p.onBack} />
      <div className="tunnel-section-label">ADVANCED VPN PROTECTION</div>
      <p className="tunnel-lead">Blocks known domains in DNS while you are connected. Ads or trackers loaded from the site itself can still run.</p>
      <p className="tunnel-lead">
        {p.connected ? 'Changes apply to this connection immediately.' : 'Saved on this device. Applied the next time you connect.'}
      </p>
      {p.error && (
        <p className="shield-error" role="alert">
          {p.error}
        </p>
      )}
      <div className="tunnel-cards">
        {FILTERS.map((f) => (
          <ToggleCard
            key={f.flag}
            className="shield-switch"
            title={f.title}
            text={f.text}
            label={f.title}
            on={p.flags[f.flag]}
            onToggle={() => p.onChange({ ...p.flags, [f.flag]: !p.flags[f.flag] })}
          />
        ))}
      </div>

      <div className="tunnel-section-label">BLOCKED</div>
      <p className="tunnel-lead">Counts are for this account, in UTC. A category that is off is not shown as blocked.</p>
      <div className="shield-counts">
        {p.rows.map((r) => (
          <div key={r.group} className="live-stats-dns">
            <span>{r.label}</span>
            {r.enabled ? (
              <span>
                <strong>{r.today}</strong> today · <strong>{r.week}</strong> this week
              </span>
            ) : (
              <span className="shield-count-off">Off</span>
            )}
          </div>
        ))}
      </div>

      <div className="tunnel-section-label">NOTICES</div>
      <p className="tunnel-lead">
        A notice names the blocked site. Adult notices do not include the site name. Trackers, ads, and adult notices stay off unless
        you turn them on.
      </p>
      <div className="tunnel-cards">
        {NOTICE_NAMES.map(({ group, name }) => {
          const flagOn = p.flags[GROUP_FLAG[group]];
          return (
            <ToggleCard
              key={group}
              className="shield-notice"
              title={name}
              text={flagOn ? `Notify for ${name}` : `${name} filter is off`}
              label={`Notify for ${name}`}
              on={flagOn && p.noticePrefs[group]}
              disabled={!flagOn}
              onToggle={() => p.onNoticeChange({ ...p.noticePrefs, [group]: !p.noticePrefs[group] })}
            />
          );
        })}
      </div>
    </section>
  );
}

import { useEffect, useRef, useState, type ReactNode } from 'react';
import markUrl from '../style/brand/tesmora-mark.svg?png';
import { getVersion } from '../bridge';
import { moveFocus } from '../keyboardFocus';
import { command } from '../commands';
import {
  INTERFACE_VERSION,
  PRIVACY_PAGE,
  STEALTH_HELP_PAGE,
  SUPPORT_EMAIL,
  SUPPORT_PAGE,
  TERMS_PAGE,
  TEXT_COPY_FAILED,
  buildDiagnosticReport,
  copyText,
  linkFailureText,
  openExternalLink,
  openFailureText,
  supportMailLink,
} from '../help/diagnostics';
import { readFlag, SHARE_DIAGNOSTICS_KEY, writeFlag } from '../state/storedSettings';
import { AlertCircleIcon, BookIcon, ChevronRightIcon, EnvelopeIcon, PageIcon, PowerIcon, WrenchIcon } from './icons';
import { ScreenTopBar, ToggleCard } from './ScreenParts';

/** What the Help screen asks of the desktop; tests replace it. */
export interface HelpServices {
  version: () => Promise<string>;
  osVersion: () => Promise<string>;
  open: (url: string) => Promise<void>;
  copy: (text: string) => Promise<void>;
  share: ((data: { title: string; text: string }) => Promise<void>) | null;
}

export const defaultHelpServices = (): HelpServices => ({
  version: getVersion,
  osVersion: async () => (await command('desktop_device_metadata')).device_os_version,
  open: (url) => openExternalLink(url),
  copy: copyText,
  share: typeof navigator !== 'undefined' && typeof navigator.share === 'function' ? (d) => navigator.share(d) : null,
});

export interface HelpScreenProps {
  connected: boolean;
  connecting: boolean;
  handshakeEpochSec: number;
  transport: string;
  endpoint: string;
  lastError: string;
  onBack: () => void;
  services?: HelpServices;
}

type View = 'help' | 'diagnostics' | 'licenses';

const failureMessage = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);
const noMailApp = `No email app found. Write to ${SUPPORT_EMAIL}.`;

export function HelpScreen(p: HelpScreenProps) {
  const [services] = useState(() => p.services ?? defaultHelpServices());
  const [view, setView] = useState<View>('help');
  const [share, setShare] = useState(() => readFlag(SHARE_DIAGNOSTICS_KEY, '0'));
  const [version, setVersion] = useState(INTERFACE_VERSION);
  const [os, setOs] = useState('Linux');
  const [now, setNow] = useState(() => Date.now());
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const topRef = useRef<HTMLElement>(null);
  const errorRef = useRef<HTMLParagraphElement>(null);

  // The row that opened a view takes the focus again when the person comes back.
  const openedFrom = useRef('');

  // Each view starts at its top, wherever the one before was scrolled to.
  useEffect(() => {
    const main = topRef.current?.closest('.blueprint-main');
    if (main) main.scrollTop = 0;
    if (view !== 'help' || openedFrom.current === '') return;
    const label = openedFrom.current;
    openedFrom.current = '';
    const rows = topRef.current?.querySelectorAll<HTMLElement>('.help-row') ?? [];
    moveFocus([...rows].find((r) => r.querySelector('strong')?.textContent === label));
  }, [view]);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const v = (await services.version()).trim();
        if (alive && v !== '') setVersion(v);
      } catch {
        // the interface's own version stays
      }
      try {
        const o = (await services.osVersion()).trim();
        if (alive && o !== '') setOs(o);
      } catch {
        if (alive) setOs('Linux');
      }
    })();
    return () => {
      alive = false;
    };
  }, [services]);

  // The help view's error sits above its rows: a row clicked further down
  // brings it into sight.
  useEffect(() => {
    if (error !== '') errorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);

  useEffect(() => {
    if (view !== 'diagnostics') return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [view]);

  const report = buildDiagnosticReport({
    versionName: version,
    osVersion: os,
    connected: p.connected,
    connecting: p.connecting,
    handshakeEpochMs: p.handshakeEpochSec > 0 ? p.handshakeEpochSec * 1000 : 0,
    nowMs: now,
    transport: p.transport,
    lastError: p.lastError,
    activeEndpoint: p.endpoint,
  });

  const clear = () => {
    setNotice('');
    setError('');
  };
  const openLink = (url: string, fallback: string) => {
    clear();
    services.open(url).catch((err: unknown) => setError(openFailureText(err, fallback)));
  };
  const show = (next: View, from = '') => {
    setNow(Date.now());
    clear();
    if (next !== 'help') openedFrom.current = from;
    setView(next);
  };
  const copy = async (doneText: string): Promise<boolean> => {
    try {
      await services.copy(report);
      setNotice(doneText);
      return true;
    } catch (err) {
      setError(failureMessage(err, TEXT_COPY_FAILED));
      return false;
    }
  };
  const shareReport = async () => {
    clear();
    const sheet = services.share;
    if (!sheet) {
      await copy('Copied. Paste it into the app you want to share with.');
      return;
    }
    try {
      await sheet({ title: 'TesmoraVPN diagnostic report', text: report });
    } catch (err) {
      if (err instanceof Error && err.name === 'AbortError') return;
      try {
        await services.copy(report);
        setNotice('Copied. Paste it into the app you want to share with.');
      } catch {
        setError(failureMessage(err, 'Could not share the report.'));
      }
    }
  };

  const messages = (
    <>
      {notice && (
        <p className="help-notice" role="status">
          {notice}
        </p>
      )}
      {error && (
        <p className="help-error" role="alert">
          {error}
        </p>
      )}
    </>
  );

  if (view === 'diagnostics') {
    return (
      <section key="diagnostics" ref={topRef} className="tunnel-settings help-screen" aria-label="Diagnostic information">
        <ScreenTopBar eyebrow="DIAGNOSTICS" title="Diagnostic information" onBack={() => show('help')} />
        <p className="help-note">
          Connection state, app version, and the public endpoint. Private keys, preshared keys, and auth tokens are not included.
        </p>
        <pre className="help-report">{report}</pre>
        <div className="help-actions">
          <button
            type="button"
            className="btn-outline"
            onClick={() => {
              clear();
              void copy('Copied');
            }}
          >
            Copy
          </button>
          <button type="button" className="btn-outline" onClick={() => void shareReport()}>
            Share
          </button>
          <button type="button" className="btn-primary" onClick={() => openLink(supportMailLink(true, report), noMailApp)}>
            Email to support
          </button>
        </div>
        {messages}
        <p className="help-note">Email from this screen always includes the report, even when sharing is off.</p>
      </section>
    );
  }

  if (view === 'licenses') {
    return (
      <section key="licenses" ref={topRef} className="tunnel-settings help-screen" aria-label="Acknowledgements">
        <ScreenTopBar eyebrow="LEGAL" title="Acknowledgements" onBack={() => show('help')} />
        <p className="help-note">TesmoraVPN is built on these open-source components.</p>
        <ul className="help-licenses">
          {__ACKNOWLEDGEMENTS__.map((a) => (
            <li key={a.name} className="help-license">
              <strong>
                {a.name}
                {a.version && <span className="help-license-version"> {a.version}</span>}
              </strong>
              <span>{a.license}</span>
            </li>
          ))}
        </ul>
      </section>
    );
  }

  return (
    <section key="help" ref={topRef} className="tunnel-settings help-screen" aria-label="Help and Support">
      <ScreenTopBar eyebrow="HELP" title="Help and Support" onBack={p.onBack} />
      <p className="help-note">Diagnostic details stay on this device unless you choose to share them.</p>
      {error && (
        <p ref={errorRef} className="help-error" role="alert">
          {error}
        </p>
      )}
      <div className="tunnel-section-label">CONTACT</div>
      <div className="help-group">
        <HelpRow icon={<EnvelopeIcon />} label="Contact us" note={SUPPORT_EMAIL} onClick={() => openLink(supportMailLink(share, report), noMailApp)} />
      </div>
      <p className="help-note">Contact opens your email app. A redacted diagnostic report is included only when sharing is on.</p>

      <div className="tunnel-section-label">GUIDES</div>
      <div className="help-group">
        <HelpRow
          icon={<BookIcon />}
          label="How to use the VPN"
          note="Open the support guides"
          onClick={() => openLink(SUPPORT_PAGE, linkFailureText('the support page', SUPPORT_PAGE))}
        />
        <HelpRow
          icon={<PowerIcon />}
          label="I can't get connected"
          note="Connection and Stealth"
          onClick={() => openLink(STEALTH_HELP_PAGE, linkFailureText('the support page', STEALTH_HELP_PAGE))}
        />
        <HelpRow
          icon={<AlertCircleIcon />}
          label="I can connect but there is a problem"
          note="Still protected, something else is wrong"
          onClick={() => openLink(SUPPORT_PAGE, linkFailureText('the support page', SUPPORT_PAGE))}
        />
      </div>

      <div className="tunnel-section-label">DIAGNOSTICS</div>
      <ToggleCard
        title="Share diagnostics"
        text="Off by default. When on, Contact us includes a redacted report. Keys and tokens stay out."
        on={share}
        onToggle={() => {
          writeFlag(SHARE_DIAGNOSTICS_KEY, !share);
          setShare(!share);
        }}
      />
      <div className="help-group">
        <HelpRow icon={<WrenchIcon />} label="Diagnostic information" note="Connection, version, and endpoint" onClick={() => show('diagnostics', 'Diagnostic information')} />
      </div>

      <div className="tunnel-section-label">LEGAL</div>
      <div className="help-group">
        <HelpRow icon={<PageIcon />} label="Privacy Policy" onClick={() => openLink(PRIVACY_PAGE, linkFailureText('the privacy policy', PRIVACY_PAGE))} />
        <HelpRow icon={<PageIcon />} label="Terms of Service" onClick={() => openLink(TERMS_PAGE, linkFailureText('the terms of service', TERMS_PAGE))} />
        <HelpRow icon={<PageIcon />} label="Acknowledgements" note="Open-source licenses" onClick={() => show('licenses', 'Acknowledgements')} />
      </div>

      <div className="help-app-details">
        <img src={markUrl} width={28} height={28} alt="" />
        <div>
          <strong>App details</strong>
          <span>v{version}</span>
        </div>
      </div>
    </section>
  );
}

function HelpRow({ icon, label, note, onClick }: { icon: ReactNode; label: string; note?: string; onClick: () => void }) {
  return (
    <button type="button" className="help-row" onClick={onClick}>
      <span className="help-row-icon">{icon}</span>
      <span className="help-row-copy">
        <strong>{label}</strong>
        {note && <span>{note}</span>}
      </span>
      <span className="settings-chevron">
        <ChevronRightIcon />
      </span>
    </button>
  );
}

// The root's state record: what every screen reads, which screen shows,
// and the openers. Pure functions over plain records.

import type { StoredUser } from '../api/session';
import type { WgTransferStats } from '../commands';
import { EXCLUDE_LAN_KEY, readFlag, readLastError, readTransportChoice, type TransportChoice } from './storedSettings';
import { loadNoticePrefs, loadShieldFlags, type ShieldCounts, type ShieldFlags, type ShieldNoticePrefs } from '../shield/shield';

export type SignInTab = 'signin' | 'signup';
export type SignInMode = 'email' | 'accountId';

/** A field of the sign-in and sign-up form. */
export type AuthField = 'email' | 'password' | 'confirm' | 'accountId';
/** What is wrong with each field, shown beside it. */
export type FieldErrors = Partial<Record<AuthField, string>>;

/** The sign-in screens' state, held by the root. */
export interface AuthState {
  tab: SignInTab;
  mode: SignInMode;
  email: string;
  password: string;
  confirmPassword: string;
  accountId: string;
  showPassword: boolean;
  showConfirm: boolean;
  error: string;
  fieldErrors: FieldErrors;
  notice: string;
  resendEmail: string;
  pendingVerification: string | null;
  revealedAccountId: string;
  copied: boolean;
  resetView: boolean;
  resetSent: boolean;
  resetCooldown: number;
  busy: boolean;
  resendBusy: boolean;
}

export const initialAuthState: AuthState = {
  tab: 'signin',
  mode: 'email',
  email: '',
  password: '',
  confirmPassword: '',
  accountId: '',
  showPassword: false,
  showConfirm: false,
  error: '',
  fieldErrors: {},
  notice: '',
  resendEmail: '',
  pendingVerification: null,
  revealedAccountId: '',
  copied: false,
  resetView: false,
  resetSent: false,
  resetCooldown: 0,
  busy: false,
  resendBusy: false,
};

export interface BlockedCard {
  visible: boolean;
  offerStealth: boolean;
  suggestOtherNetwork: boolean;
}

export const SCREEN_FLAGS = [
  'drawerOpen',
  'accountOpen',
  'networkMapOpen',
  'helpOpen',
  'shieldOpen',
  'stealthSettingsOpen',
  'splitTunnelOpen',
  'signOutConfirmOpen',
] as const;
export type ScreenFlag = (typeof SCREEN_FLAGS)[number];

export interface RootState extends Record<ScreenFlag, boolean> {
  user: StoredUser | null;
  connected: boolean;
  connecting: boolean;
  /** The connect under way still waits on the service (its peer), not yet on the network's handshake. */
  awaitingService: boolean;
  reconnecting: boolean;
  /**
   * The repair under way is of a tunnel that stopped passing traffic on the
   * network it has, not of a move; once said, it stays until the session
   * passes traffic again or ends, so the heading never steps back.
   */
  repairStalled: boolean;
  connectionMode: string;
  activePeerId: string;
  transport: '' | 'udp' | 'stealth';
  transportChoice: TransportChoice;
  excludeLan: boolean;
  statusMsg: string;
  statusSticky: boolean;
  wgStats: WgTransferStats | null;
  dnsGateway: string | null;
  dnsBlockedLatest: number | null;
  dnsBlockedBaseline: number | null;
  endpoint: string;
  lastError: string;
  killSwitchBlocked: boolean;
  restorePending: boolean;
  settingsChanged: boolean;
  blocked: BlockedCard;
  blockedDismissed: boolean;
  /** The shown failure is a connect that got no handshake over UDP: Home offers Stealth beside it. */
  blockedAfterFailure: boolean;
  online: boolean;
  auth: AuthState;
  deletingAccount: boolean;
  deleteError: string;
  shieldFlags: ShieldFlags;
  noticePrefs: ShieldNoticePrefs;
  shieldCounts: ShieldCounts | null;
  shieldBanner: string;
  shieldError: string;
  /** The start-up read of the stored session has not answered yet. */
  restoring: boolean;
  /** Shown on the sign-in screen after start-up or a lost session (empty: none). */
  signInNote: string;
  signOutEverywhereConfirmOpen: boolean;
}

/** linuxDesktop reports whether a user agent is a Linux desktop (not the mobile system built on Linux). */
export function linuxDesktop(userAgent: string): boolean {
  const ua = userAgent.toLowerCase();
  return ua.includes('linux') && !ua.includes('android');
}

/** initialRootState is the root's state when it is created, settings read from web storage. */
export function initialRootState(online: boolean | undefined): RootState {
  return {
    user: null,
    connected: false,
    connecting: false,
    awaitingService: false,
    reconnecting: false,
    repairStalled: false,
    connectionMode: '',
    activePeerId: '',
    transport: '',
    transportChoice: readTransportChoice(),
    excludeLan: readFlag(EXCLUDE_LAN_KEY, '0'),
    statusMsg: '',
    statusSticky: false,
    wgStats: null,
    dnsGateway: null,
    dnsBlockedLatest: null,
    dnsBlockedBaseline: null,
    endpoint: '',
    lastError: readLastError(),
    killSwitchBlocked: false,
    restorePending: false,
    settingsChanged: false,
    blocked: { visible: false, offerStealth: false, suggestOtherNetwork: false },
    blockedDismissed: false,
    blockedAfterFailure: false,
    online: online ?? true,
    drawerOpen: false,
    accountOpen: false,
    networkMapOpen: false,
    helpOpen: false,
    shieldOpen: false,
    stealthSettingsOpen: false,
    splitTunnelOpen: false,
    signOutConfirmOpen: false,
    auth: initialAuthState,
    deletingAccount: false,
    deleteError: '',
    shieldFlags: loadShieldFlags(),
    noticePrefs: loadNoticePrefs(),
    shieldCounts: null,
    shieldBanner: '',
    shieldError: '',
    restoring: false,
    signInNote: '',
    signOutEverywhereConfirmOpen: false,
  };
}

/** The state without the live counts, which no screen choice depends on. */
export type ScreenState = Omit<RootState, 'wgStats'>;

export type Opener = 'help' | 'account' | 'networkMap' | 'shield' | 'stealthSettings' | 'splitTunnel';

const OPENS: Record<Opener, { sets: ScreenFlag; clears: ScreenFlag[] }> = {
  help: { sets: 'helpOpen', clears: ['accountOpen', 'splitTunnelOpen', 'stealthSettingsOpen', 'shieldOpen', 'networkMapOpen'] },
  account: { sets: 'accountOpen', clears: ['helpOpen', 'splitTunnelOpen', 'stealthSettingsOpen', 'shieldOpen'] },
  networkMap: { sets: 'networkMapOpen', clears: ['accountOpen', 'splitTunnelOpen', 'stealthSettingsOpen', 'shieldOpen', 'helpOpen'] },
  shield: { sets: 'shieldOpen', clears: ['accountOpen', 'splitTunnelOpen', 'stealthSettingsOpen', 'networkMapOpen', 'helpOpen'] },
  stealthSettings: { sets: 'stealthSettingsOpen', clears: ['accountOpen', 'splitTunnelOpen', 'shieldOpen', 'networkMapOpen', 'helpOpen'] },
  splitTunnel: { sets: 'splitTunnelOpen', clears: ['accountOpen', 'stealthSettingsOpen', 'shieldOpen', 'networkMapOpen', 'helpOpen'] },
};

/** openScreen answers the flag changes of one opener; every opener also closes the drawer. */
export function openScreen(which: Opener): Partial<RootState> {
  const { sets, clears } = OPENS[which];
  const patch: Partial<RootState> = { drawerOpen: false, [sets]: true };
  for (const flag of clears) patch[flag] = false;
  return patch;
}

export type MainScreen = 'help' | 'account' | 'shield' | 'stealthSettings' | 'splitTunnel' | 'networkMap' | 'home';

/** mainScreen names the one screen of the main area: the first open one, else Home. */
export function mainScreen(s: ScreenState): MainScreen {
  if (s.helpOpen) return 'help';
  if (s.accountOpen) return 'account';
  if (s.shieldOpen) return 'shield';
  if (s.stealthSettingsOpen) return 'stealthSettings';
  if (s.splitTunnelOpen) return 'splitTunnel';
  if (s.networkMapOpen) return 'networkMap';
  return 'home';
}

/** headerShown reports whether the dashboard header shows (over Home only). */
export function headerShown(s: ScreenState): boolean {
  return mainScreen(s) === 'home';
}

/**
 * backgroundInert reports whether a drawer or dialog covers the dashboard:
 * then nothing behind it may take the focus or a click, whatever key
 * handling the web view gives.
 */
export function backgroundInert(s: Pick<RootState, 'drawerOpen' | 'signOutConfirmOpen' | 'signOutEverywhereConfirmOpen'>): boolean {
  return s.drawerOpen || s.signOutConfirmOpen || s.signOutEverywhereConfirmOpen;
}

/** bannerShown reports whether the Restore internet banner shows. */
export function bannerShown(s: ScreenState): boolean {
  return s.killSwitchBlocked && !s.connected && !s.connecting;
}

/** accountScreensShown reports whether the sign-in screens are on top. */
export function accountScreensShown(s: ScreenState): boolean {
  return s.user === null || s.auth.revealedAccountId !== '';
}

// The fifteen native commands: each name with its arguments as they go on
// the wire (camelCase for names of several words) and the answer it gives.
// Calls go through command() so that a misspelt name or argument is a type
// error, not a "not found" at run time.

import { invoke } from './bridge';

/** The tunnel configuration; the optional texts default to empty. */
export interface WgTunnelConfig {
  private_key: string;
  address: string;
  dns: string;
  server_public_key: string;
  endpoint: string;
  allowed_ips: string[];
  peer_id: string;
  preshared_key?: string;
  stealth_endpoint?: string;
  stealth_path_prefix?: string;
  endpoint_lan?: string;
  endpoint_wan?: string;
  /** The local network bypasses the tunnel; the kill switch lets it out. Sent only when set. */
  allow_lan?: boolean;
}

/** The answer of connect, disconnect and the recovery commands; every outcome, failures included. */
export interface ConnectResult {
  success: boolean;
  message: string;
  mode: 'wireguard';
  peer_id: string;
}

export interface WgTransferStats {
  rx_bytes: number;
  tx_bytes: number;
  /** Unix seconds of the newest handshake; 0 when unknown. */
  last_handshake_sec: number;
  interface_up: boolean;
  /** The watcher's notice, taken by this call; empty when there is none. */
  underlay_notice: string;
  underlay_reconnecting: boolean;
  underlay_gave_up: boolean;
  underlay_path_ok: boolean;
  stalled: boolean;
  /** Some physical network is there (absent from an older native side: taken as there). */
  underlay_present?: boolean;
}

/** This user's tunnel, left up by an earlier run and still working. */
export interface LiveTunnel {
  peer_id: string;
  transport: 'udp' | 'stealth';
  dns: string;
  endpoint: string;
}

export interface StaleKillSwitchStatus {
  blocked: boolean;
  cleared: boolean;
  /** Present when the check found this user's tunnel running: nothing was cleared and the session is to be taken over. */
  live?: LiveTunnel;
}

export interface KeyPair {
  private_key: string;
  public_key: string;
}

export interface DesktopDeviceMetadata {
  device_platform: string;
  device_model: string;
  device_os_version: string;
  client_version: string;
}

export interface RouteRefreshResult {
  refreshed: boolean;
  gateway: string;
  message: string;
}

export interface NetworkRecoverResult {
  action: string;
  changed: boolean;
  message: string;
}

/** The only two names the credential store files. */
export type CredentialName = 'access_token' | 'refresh_token';

type NoArgs = Record<string, never>;

/** Each command's wire arguments and answer. Optional arguments take their defaults when absent or null. */
export interface Commands {
  connect_wireguard: { args: { config: WgTunnelConfig }; result: ConnectResult };
  /** soft: default false (an interactive disconnect). */
  disconnect_wireguard: { args: { soft?: boolean | null }; result: ConnectResult };
  /** timeoutSecs: default 8, used clamped to 1..8 seconds. */
  recovery_open: { args: { timeoutSecs?: number | null }; result: ConnectResult };
  /** releaseLock: default true (the path lease is freed). */
  recovery_close: { args: { releaseLock?: boolean | null }; result: ConnectResult };
  recover_wireguard: { args: { config: WgTunnelConfig; timeoutSecs?: number | null }; result: ConnectResult };
  clear_stale_kill_switch: { args: NoArgs; result: StaleKillSwitchStatus };
  wireguard_stats: { args: NoArgs; result: WgTransferStats };
  /** One query to the tunnel's DNS gateway; answered within two seconds or not. */
  tunnel_probe: { args: NoArgs; result: { answered: boolean } };
  wireguard_available: { args: NoArgs; result: boolean };
  /** Rejects with an error text on failure. */
  generate_wg_keys: { args: NoArgs; result: KeyPair };
  desktop_device_metadata: { args: NoArgs; result: DesktopDeviceMetadata };
  /** null when nothing is stored; rejects with an error text on failure. */
  secure_credential_get: { args: { name: CredentialName }; result: string | null };
  /** Rejects with an error text on failure. */
  secure_credential_set: { args: { name: CredentialName; value: string }; result: null };
  /** A missing entry counts as deleted; rejects with an error text on failure. */
  secure_credential_delete: { args: { name: CredentialName }; result: null };
  /** Registered for the native side; the interface does not send it. */
  refresh_endpoint_route: { args: NoArgs; result: RouteRefreshResult };
  /** Registered for the native side; the interface does not send it. */
  network_switch_recover: { args: NoArgs; result: NetworkRecoverResult };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];

/** Every command name, in the native table's order. */
export const COMMAND_NAMES = [
  'connect_wireguard',
  'disconnect_wireguard',
  'recovery_open',
  'recovery_close',
  'recover_wireguard',
  'clear_stale_kill_switch',
  'wireguard_stats',
  'tunnel_probe',
  'wireguard_available',
  'generate_wg_keys',
  'desktop_device_metadata',
  'secure_credential_get',
  'secure_credential_set',
  'secure_credential_delete',
  'refresh_endpoint_route',
  'network_switch_recover',
] as const satisfies readonly CommandName[];

// Arguments may be left off only when every one of them is optional.
type ArgsParam<C extends CommandName> = Record<string, never> extends CommandArgs<C>
  ? [args?: CommandArgs<C>]
  : [args: CommandArgs<C>];

/** Sends one native command; resolves with its answer or rejects with its error text as an Error. */
export function command<C extends CommandName>(name: C, ...args: ArgsParam<C>): Promise<CommandResult<C>> {
  const [given] = args;
  return invoke<CommandResult<C>>(name, { ...(given ?? {}) });
}

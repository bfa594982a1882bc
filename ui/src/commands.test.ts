import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from './bridge';
import { COMMAND_NAMES, command, type WgTunnelConfig } from './commands';

function recordCalls(answer: unknown = null) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  setBridge({
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push([cmd, args]);
      return Promise.resolve(answer);
    },
  });
  return calls;
}

afterEach(() => setBridge(null));

const CONFIG: WgTunnelConfig = {
  private_key: 'k',
  address: '10.0.0.2/32',
  dns: '',
  server_public_key: 's',
  endpoint: 'vpn.example:51820',
  allowed_ips: [],
  peer_id: 'p1',
};

describe('command', () => {
  it('lists the sixteen native commands once each', () => {
    expect(COMMAND_NAMES).toHaveLength(16);
    expect(new Set(COMMAND_NAMES).size).toBe(16);
  });

  it('sends the exact names and wire argument names', async () => {
    const calls = recordCalls();
    await command('connect_wireguard', { config: CONFIG });
    await command('disconnect_wireguard');
    await command('disconnect_wireguard', { soft: true });
    await command('recovery_open', { timeoutSecs: 3 });
    await command('recovery_close', { releaseLock: false });
    await command('recover_wireguard', { config: CONFIG, timeoutSecs: null });
    await command('wireguard_stats');
    await command('secure_credential_set', { name: 'access_token', value: 'v' });
    expect(calls).toEqual([
      ['connect_wireguard', { config: CONFIG }],
      ['disconnect_wireguard', {}],
      ['disconnect_wireguard', { soft: true }],
      ['recovery_open', { timeoutSecs: 3 }],
      ['recovery_close', { releaseLock: false }],
      ['recover_wireguard', { config: CONFIG, timeoutSecs: null }],
      ['wireguard_stats', {}],
      ['secure_credential_set', { name: 'access_token', value: 'v' }],
    ]);
  });

  it('answers what the native side answered; a failure is an Error', async () => {
    recordCalls('stored');
    const stored: string | null = await command('secure_credential_get', { name: 'refresh_token' });
    expect(stored).toBe('stored');
    setBridge({ invoke: () => Promise.reject('unsupported credential name') });
    await expect(command('secure_credential_delete', { name: 'access_token' })).rejects.toThrow(
      'unsupported credential name',
    );
  });

  it('refuses misspelt names and arguments at compile time', () => {
    recordCalls();
    const typeChecks = () => {
      // @ts-expect-error: not a command
      void command('conect_wireguard');
      // @ts-expect-error: the wire name is timeoutSecs
      void command('recovery_open', { timeout_secs: 3 });
      // @ts-expect-error: config is required
      void command('connect_wireguard');
      // @ts-expect-error: only the two credential names exist
      void command('secure_credential_get', { name: 'id_token' });
      // @ts-expect-error: takes no arguments
      void command('wireguard_stats', { soft: true });
    };
    expect(typeof typeChecks).toBe('function');
  });
});

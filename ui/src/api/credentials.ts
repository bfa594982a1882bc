// The session tokens at rest: the desktop's secret store, through the
// native credential commands.

import { invoke } from '../bridge';

export type TokenName = 'access_token' | 'refresh_token';

export async function credentialGet(name: TokenName): Promise<string | null> {
  const v = await invoke<unknown>('secure_credential_get', { name });
  return typeof v === 'string' ? v : null;
}

export async function credentialSet(name: TokenName, value: string): Promise<void> {
  await invoke('secure_credential_set', { name, value });
}

export async function credentialDelete(name: TokenName): Promise<void> {
  await invoke('secure_credential_delete', { name });
}

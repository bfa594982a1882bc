// The session tokens at rest: the desktop's secret store, through the
// native credential commands.

import { command, type CredentialName } from '../commands';

export type TokenName = CredentialName;

export async function credentialGet(name: TokenName): Promise<string | null> {
  const v: unknown = await command('secure_credential_get', { name });
  return typeof v === 'string' ? v : null;
}

export async function credentialSet(name: TokenName, value: string): Promise<void> {
  await command('secure_credential_set', { name, value });
}

export async function credentialDelete(name: TokenName): Promise<void> {
  await command('secure_credential_delete', { name });
}

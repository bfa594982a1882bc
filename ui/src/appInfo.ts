import { getVersion } from './bridge';

/** "Version X" from the native side, or null when it cannot be had. */
export async function loadVersionLabel(): Promise<string | null> {
  try {
    return `Version ${await getVersion()}`;
  } catch (err) {
    console.warn('version unavailable:', err instanceof Error ? err.message : err);
    return null;
  }
}

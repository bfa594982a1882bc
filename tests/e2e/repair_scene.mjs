// What the window tests in run-repair-test.sh's scene share: the stand-ins'
// records, the tunnel as the machine sees it, and the asks only root can
// answer.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';

const artifacts = process.env.TESMORA_ARTIFACTS;
const echoHost = process.env.TESMORA_ECHO_HOST;
export const CONNECT_WAIT_MS = 120_000;
export const PKEXEC_CALLS = '/run/tesmora-test/standin/calls/pkexec';
// While this file exists the pkexec stand-in is a prompt nobody has answered yet.
export const HOLD = '/run/tesmora-test/standin/pkexec.hold';
export const BLOCKED_TEXT = 'This network may be blocking VPN connections.';
const ASK = join(artifacts ?? '.', 'ask');
const ANSWER = join(artifacts ?? '.', 'answer');

/** How many times the pkexec stand-in was called. */
export const pkexecCalls = () =>
  existsSync(PKEXEC_CALLS) ? readFileSync(PKEXEC_CALLS, 'utf8').split('\n').filter(Boolean).length : 0;

/** Whether the tunnel's link exists. */
export const link = () => {
  try {
    execFileSync('ip', ['link', 'show', 'tesmora0'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

/** The address the service sees for a request through the tunnel. */
export const tunnelAddress = () =>
  waitFor(
    () => {
      const seen = execFileSync('curl', ['-fsS', '--max-time', '5', `https://${echoHost}/`], { encoding: 'utf8' }).trim();
      return /^10\.0\.0\.\d+$/.test(seen) ? seen : null;
    },
    'traffic through the tunnel',
    CONNECT_WAIT_MS,
  );

/** Asks the scene's runner for WISH and answers its result as key=value pairs (a bare word as a key). */
export async function ask(want, ms = undefined) {
  rmSync(ANSWER, { force: true });
  writeFileSync(ASK, `${want}\n`);
  const line = await waitFor(() => (existsSync(ANSWER) ? readFileSync(ANSWER, 'utf8').trim() : null), `the answer to "${want}"`, ms);
  const [got, ...rest] = line.split(/\s+/);
  assert.equal(got, want);
  return Object.fromEntries(rest.map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
}

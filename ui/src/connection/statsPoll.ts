// The tunnel's traffic numbers while a session is up: asked of the native
// side every 1.5 s and kept for Home. Judging the session's health from
// them is the health watcher's work, not this poll's.

import { command } from '../commands';
import type { RootDeps } from '../root/operations';

export const STATS_PERIOD_MS = 1_500;

/** startStatsPoll polls while connected (first poll at once); answers its removal. */
export function startStatsPoll(d: RootDeps): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let round = 0;
  const poll = async (mine: number) => {
    try {
      const stats = await command('wireguard_stats');
      const s = d.store.get();
      if (mine !== round || !s.connected || d.work.userStopped || d.work.disconnectBusy) return;
      if (stats && typeof stats === 'object') d.store.set({ wgStats: stats });
    } catch {
      // no statistics yet: Home shows what it has
    }
  };
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    round += 1;
  };
  let connected = false;
  let reconnecting = false;
  const follow = () => {
    const s = d.store.get();
    if (s.connected === connected && s.reconnecting === reconnecting) return;
    connected = s.connected;
    reconnecting = s.reconnecting;
    stop();
    if (!connected) return;
    const mine = round;
    void poll(mine);
    timer = setInterval(() => void poll(mine), STATS_PERIOD_MS);
  };
  follow();
  const unsubscribe = d.store.subscribe(follow);
  return () => {
    unsubscribe();
    stop();
  };
}

// Desktop notifications through the native notifications plugin
// (org.freedesktop.Notifications). Without a notification server the
// permission reads as denied and nothing is shown; the rest of the
// interface goes on as before.

import { invoke } from './bridge';

export type NotificationPermissionState = 'granted' | 'denied';

/** The user's action on one of our notifications ("default" is a click on it). */
export interface NotificationAction {
  id: number;
  action: string;
}

export type NotificationActionHandler = (action: NotificationAction) => void;

/** True when a notification server is there to show notifications. */
export async function isPermissionGranted(): Promise<boolean> {
  return (await invoke<unknown>('plugin:notification|is_permission_granted')) === true;
}

export async function requestPermission(): Promise<NotificationPermissionState> {
  return (await invoke<unknown>('plugin:notification|request_permission')) === 'granted' ? 'granted' : 'denied';
}

/** Shows a notification; the body is plain text. Answers the server's id. */
export async function sendNotification(options: { title: string; body?: string }): Promise<number> {
  const id = await invoke<unknown>('plugin:notification|notify', { title: options.title, body: options.body ?? '' });
  if (typeof id !== 'number') throw new TypeError('notify: expected a notification id');
  return id;
}

const handlers = new Set<NotificationActionHandler>();
let listening = false;

function isAction(value: unknown): value is NotificationAction {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === 'number' && typeof v.action === 'string';
}

// The native side holds each register_listener call until an action
// happens, then the loop asks again. null means the wait was ended (by
// remove_listener or a newer listener); the loop goes on only while
// someone still listens.
async function listen(): Promise<void> {
  listening = true;
  let ended = 0;
  try {
    while (handlers.size > 0) {
      const event = await invoke<unknown>('plugin:notification|register_listener');
      if (!isAction(event)) {
        // An ended wait asks again at once; a native side that keeps
        // answering at once is asked more slowly, never in a tight loop
        // that would starve the page.
        ended += 1;
        if (ended > 1) await new Promise((resolve) => setTimeout(resolve, Math.min(1_000, 10 * ended)));
        continue;
      }
      ended = 0;
      for (const handler of [...handlers]) {
        try {
          handler(event);
        } catch (err) {
          console.warn('notification action handler failed:', err);
        }
      }
    }
  } catch (err) {
    console.warn('notification actions unavailable:', err instanceof Error ? err.message : err);
  } finally {
    listening = false;
  }
}

/** Calls the handler for every action on our notifications; answers its removal. */
export async function onAction(handler: NotificationActionHandler): Promise<() => void> {
  handlers.add(handler);
  if (!listening) void listen();
  return () => {
    if (!handlers.delete(handler) || handlers.size > 0) return;
    invoke('plugin:notification|remove_listener').catch(() => undefined);
  };
}

/** showDesktopNotification asks for permission when needed and shows one notification; true when it was shown. */
export async function showDesktopNotification(title: string, body: string): Promise<boolean> {
  try {
    let permitted = await isPermissionGranted();
    if (!permitted) permitted = (await requestPermission()) === 'granted';
    if (!permitted) return false;
    await sendNotification({ title, body });
    return true;
  } catch {
    return false;
  }
}

/** onNotificationAction registers the handler; answers its removal (which does nothing when registration failed). */
export function onNotificationAction(handler: NotificationActionHandler): () => void {
  let removed = false;
  let off: (() => void) | null = null;
  onAction(handler).then(
    (remove) => {
      if (removed) remove();
      else off = remove;
    },
    () => undefined,
  );
  return () => {
    removed = true;
    off?.();
  };
}

/**
 * onceEach wraps an action handler so each notification acts once: a
 * second click on the same notification does nothing.
 */
export function onceEach(handler: NotificationActionHandler): NotificationActionHandler {
  const handled: number[] = [];
  return (action) => {
    if (handled.includes(action.id)) return;
    handled.push(action.id);
    if (handled.length > 64) handled.shift();
    handler(action);
  };
}

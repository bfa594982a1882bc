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
  try {
    while (handlers.size > 0) {
      const event = await invoke<unknown>('plugin:notification|register_listener');
      if (!isAction(event)) continue;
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

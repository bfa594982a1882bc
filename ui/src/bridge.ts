// The one way into the native side. Every call to the native core goes through
// invoke() below; tests swap the implementation with setBridge().

export type Bridge = {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
};

declare global {
  interface Window {
    /** Injected by the native side into the top frame only; frozen. */
    readonly __TESMORA_IPC__?: {
      invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
    };
  }
}

let replacement: Bridge | null = null;

/** Replaces the native bridge (tests); null goes back to the window one. */
export function setBridge(b: Bridge | null): void {
  replacement = b;
}

function currentBridge(): Bridge | undefined {
  if (replacement) return replacement;
  return typeof window === 'undefined' ? undefined : window.__TESMORA_IPC__;
}

/** Native rejections arrive as error text; callers always get an Error. */
function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (typeof reason === 'object' && reason !== null && typeof (reason as { message?: unknown }).message === 'string') {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) throw new Error('native bridge unavailable');
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (reason) {
    throw toError(reason);
  }
}

async function invokeString(cmd: string): Promise<string> {
  const answer = await invoke<unknown>(cmd);
  if (typeof answer !== 'string') {
    throw new Error(`${cmd}: expected a string, got ${answer === null ? 'null' : typeof answer}`);
  }
  return answer;
}

export const getName = (): Promise<string> => invokeString('plugin:app|name');
export const getVersion = (): Promise<string> => invokeString('plugin:app|version');
export const getIdentifier = (): Promise<string> => invokeString('plugin:app|identifier');

// Whether the user can see the window and works in it. The client sits in
// the background most of its life; motion that nobody looks at must not cost
// a core there. WebKitGTK tells the page through the window's focus and blur
// events and the document's visibility (hidden while minimised or unmapped).

export interface WindowAttention {
  /** The page is shown: not hidden, not minimised. */
  visible: boolean;
  /** The window is the focused one. */
  focused: boolean;
}

/** The class on the root element while the window is hidden or not focused: continuous CSS motion holds still. */
export const WINDOW_RESTING_CLASS = 'window-resting';

export function readAttention(): WindowAttention {
  return { visible: document.visibilityState !== 'hidden', focused: document.hasFocus() };
}

/** watchAttention calls ON_CHANGE with the new state whenever it changes; answers the unsubscribe. */
export function watchAttention(onChange: (a: WindowAttention) => void): () => void {
  let last = readAttention();
  const check = () => {
    const now = readAttention();
    if (now.visible === last.visible && now.focused === last.focused) return;
    last = now;
    onChange(now);
  };
  // The document's focus is settled once the event has run; read it then.
  const later = () => setTimeout(check, 0);
  window.addEventListener('focus', check);
  window.addEventListener('blur', later);
  document.addEventListener('visibilitychange', check);
  return () => {
    window.removeEventListener('focus', check);
    window.removeEventListener('blur', later);
    document.removeEventListener('visibilitychange', check);
  };
}

/** keepRestingClass keeps WINDOW_RESTING_CLASS on the root element in step with the window's state. */
export function keepRestingClass(): () => void {
  const mark = (a: WindowAttention) => document.documentElement.classList.toggle(WINDOW_RESTING_CLASS, !(a.visible && a.focused));
  mark(readAttention());
  return watchAttention(mark);
}

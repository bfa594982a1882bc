// Keyboard handling every modal shares: the focus moves in when it opens,
// Tab and Shift+Tab stay inside, Escape closes, and the focus goes back to
// where it was (or to the element named) when it closes.

import { useEffect, useRef, type RefObject } from 'react';
import { moveFocus } from '../keyboardFocus';

export const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** trapTab keeps a Tab key press inside the container; answers whether it moved the focus. */
export function trapTab(container: HTMLElement, e: KeyboardEvent): boolean {
  // Shift+Tab arrives from GTK as its own key (ISO_Left_Tab); its code stays 9.
  if (e.key !== 'Tab' && e.keyCode !== 9) return false;
  const items = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) return false;
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !container.contains(active))) {
    e.preventDefault();
    last.focus();
    return true;
  }
  if (!e.shiftKey && (active === last || !container.contains(active))) {
    e.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

export interface DialogFocusOptions {
  /** The element that takes the focus first; the first focusable one when absent. */
  initial?: RefObject<HTMLElement | null>;
  /** Where the focus goes back; the element that had it before when absent. */
  returnTo?: RefObject<HTMLElement | null>;
}

/** useDialogFocus runs the shared keyboard handling while the dialog is in the page. */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, onEscape: () => void, options: DialogFocusOptions = {}): void {
  const onEscapeRef = useRef(onEscape);
  onEscapeRef.current = onEscape;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = options.initial?.current ?? box.querySelector<HTMLElement>(FOCUSABLE);
    moveFocus(first);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onEscapeRef.current();
        return;
      }
      trapTab(box, e);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const back = [options.returnTo?.current, before].find((el) => el && el.isConnected);
      moveFocus(back);
    };
    // The dialog's life is the element's; the handler is read through the ref.
  }, []);
}

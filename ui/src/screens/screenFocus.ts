// Keyboard handling of the screens that take Home's place: the focus moves
// into a screen when it opens and back to what opened it when it closes,
// and Escape goes back. A person using the keyboard or a screen reader
// otherwise stays on an element that has left the page.

import { useEffect, useRef, type RefObject } from 'react';
import { moveFocus } from '../keyboardFocus';
import { FOCUSABLE } from './dialogFocus';

/** modalOpen reports whether a dialog covers the page; Escape then belongs to it. */
export function modalOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}

/** focusLost reports whether no element of the page holds the focus. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/**
 * useScreenFocus: while the screen shows, the focus starts on `ref` (its
 * Back, or the first control inside `ref`), and Escape calls onBack.
 */
export function useScreenFocus(ref: RefObject<HTMLElement | null>, onBack: () => void): void {
  const onBackRef = useRef(onBack);
  onBackRef.current = onBack;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const first = box.matches(FOCUSABLE) ? box : box.querySelector<HTMLElement>(FOCUSABLE);
    moveFocus(first);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || modalOpen()) return;
      e.preventDefault();
      onBackRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
    // The screen's life is the element's; the handler is read through the ref.
  }, []);
}

/**
 * useFocusOnReturn: when `screen` comes back to `home`, the focus goes to
 * what `target` answers (what opened the screen), else to `fallback`.
 */
export function useFocusOnReturn(screen: string, home: string, target: () => HTMLElement | null, fallback: () => HTMLElement | null): void {
  const before = useRef(screen);
  useEffect(() => {
    const was = before.current;
    before.current = screen;
    if (screen !== home || was === home) return;
    moveFocus(target() ?? fallback());
  }, [screen]);
}

/**
 * useFocusWhenLost: when `view` changes (start-up, sign-in, sign-out) and
 * the focus is on nothing, it goes to what `target` answers.
 */
export function useFocusWhenLost(view: string, target: () => HTMLElement | null): void {
  useEffect(() => {
    if (focusLost()) moveFocus(target());
  }, [view]);
}

/**
 * useFocusKept: when the control holding the focus inside `box` leaves the
 * page or is disabled (a card dismissed, a button whose work replaced it),
 * the focus goes to what `target` answers instead of the page body, where
 * a keyboard or screen reader user would have to start over. A click
 * elsewhere decides the focus itself and is left alone.
 */
export function useFocusKept(box: RefObject<HTMLElement | null>, target: () => HTMLElement | null): void {
  const held = useRef<{ el: HTMLElement | null; clicked: boolean }>({ el: null, clicked: false });
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onIn = (e: FocusEvent) => {
      held.current = { el: e.target instanceof HTMLElement ? e.target : null, clicked: false };
    };
    const onPointer = () => {
      held.current.clicked = true;
    };
    el.addEventListener('focusin', onIn);
    document.addEventListener('pointerdown', onPointer, true);
    return () => {
      el.removeEventListener('focusin', onIn);
      document.removeEventListener('pointerdown', onPointer, true);
    };
  }, []);
  useEffect(() => {
    const { el, clicked } = held.current;
    if (el === null || clicked || !focusLost()) return;
    if (el.isConnected && !el.matches(':disabled')) return;
    moveFocus(target());
  });
}

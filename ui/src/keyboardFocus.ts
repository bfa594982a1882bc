// Focus moved by the interface (a screen or dialog that opens or closes)
// is drawn with its ring when the person works with the keyboard. WebKit
// rings a focus that script moved only when the element before had a ring,
// so a drawer opened with Enter on a button that got its focus from script
// showed none.

let keyboardInUse = false;
let watching = false;

/** watchKeyboard follows whether the last input was a key press or a pointer; once per page. */
export function watchKeyboard(): void {
  if (watching) return;
  watching = true;
  window.addEventListener('keydown', () => (keyboardInUse = true), true);
  window.addEventListener('pointerdown', () => (keyboardInUse = false), true);
}

/** moveFocus focuses EL, with its ring when the keyboard is in use. */
export function moveFocus(el: HTMLElement | null | undefined): void {
  // focusVisible is newer than this TypeScript's DOM types.
  el?.focus((keyboardInUse ? { focusVisible: true } : {}) as FocusOptions);
}

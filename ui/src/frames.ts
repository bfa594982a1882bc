// Frames the interface creates (the captcha page, the service's pages) are
// sandboxed: scripts and forms run, but a frame can never navigate or cover
// our page, open popups, or share our page's origin.

/** The sandbox of a frame showing src, seen from a page of pageOrigin. */
export function frameSandbox(src: string, pageOrigin: string): string {
  const base = 'allow-scripts allow-forms';
  let url: URL;
  try {
    url = new URL(src, pageOrigin);
  } catch {
    return base;
  }
  // A remote page keeps its own origin (its storage and cookies); a document
  // that would inherit ours (about:blank, srcdoc, our own paths) never does.
  return url.protocol === 'https:' && url.origin !== pageOrigin ? `${base} allow-same-origin` : base;
}

/** An iframe for src, sandboxed before its source is set. */
export function sandboxedFrame(doc: Document, src: string): HTMLIFrameElement {
  const frame = doc.createElement('iframe');
  frame.setAttribute('sandbox', frameSandbox(src, doc.defaultView?.location.origin ?? 'null'));
  frame.src = src;
  return frame;
}

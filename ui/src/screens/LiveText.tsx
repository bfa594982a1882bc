import { useLayoutEffect, useRef } from 'react';

export interface LiveTextProps {
  subscribe: (listener: () => void) => () => void;
  /** The text to show now; called on every change SUBSCRIBE reports. */
  read: () => string;
}

/**
 * LiveText shows a text that changes every few seconds without a React
 * redraw: it writes its own text node when READ answers something new.
 * A redraw per statistics answer cost the web process several times what
 * the changed text costs to lay out and paint.
 */
export function LiveText({ subscribe, read }: LiveTextProps) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const write = () => {
      const el = ref.current;
      if (!el) return;
      const text = read();
      const node = el.firstChild;
      if (node instanceof Text) {
        if (node.data !== text) node.data = text;
      } else {
        el.textContent = text;
      }
    };
    write();
    return subscribe(write);
  }, [subscribe, read]);
  // No children: React never touches the text written here.
  return <span ref={ref} />;
}

// Line icons drawn for the interface.
import type React from 'react';

const common = { viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 2, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

export function QuestionIcon() {
  return (
    <svg {...common} aria-hidden="true">
      <circle cx="12" cy="12" r="9.5" />
      <path d="M9.4 9.2a2.7 2.7 0 0 1 5.2 1c0 1.8-2.6 2.3-2.6 4" />
      <circle cx="12" cy="17.4" r="0.6" fill="currentColor" />
    </svg>
  );
}

export function GearIcon() {
  return (
    <svg {...common} aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </svg>
  );
}

export function CopyIcon() {
  return (
    <svg {...common} width="20" height="20" aria-hidden="true">
      <rect x="3.5" y="3.5" width="11" height="11" rx="1.5" />
      <rect x="9.5" y="9.5" width="11" height="11" rx="1.5" />
    </svg>
  );
}

export function BackIcon() {
  return (
    <svg {...common} width="20" height="20" aria-hidden="true">
      <path d="M15 18l-6-6 6-6" />
    </svg>
  );
}

function Line({ children }: { children: React.ReactNode }) {
  return (
    <svg {...common} width="20" height="20" aria-hidden="true">
      {children}
    </svg>
  );
}

export const PersonIcon = () => (
  <Line>
    <circle cx="12" cy="8" r="4" />
    <path d="M4 21a8 8 0 0 1 16 0" />
  </Line>
);
export const GlobeIcon = () => (
  <Line>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" />
  </Line>
);
export const HelpCircleIcon = () => (
  <Line>
    <circle cx="12" cy="12" r="9" />
    <path d="M9.5 9.3a2.6 2.6 0 0 1 5 .9c0 1.7-2.5 2.2-2.5 3.8" />
    <path d="M12 17.2v.1" />
  </Line>
);
export const EyeOffIcon = () => (
  <Line>
    <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
    <circle cx="12" cy="12" r="3" />
    <path d="M3 3l18 18" />
  </Line>
);
export const ShieldTickIcon = () => (
  <Line>
    <path d="M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z" />
    <path d="M8.5 12l2.5 2.5 4.5-5" />
  </Line>
);
export const ForkIcon = () => (
  <Line>
    <path d="M12 21v-8M12 13L6 7M12 13l6-6M6 7V3M6 3H2M18 7V3M18 3h4" />
  </Line>
);
export const WindowsIcon = () => (
  <Line>
    <rect x="3" y="7" width="13" height="11" rx="1.5" />
    <path d="M8 7V4.5A1.5 1.5 0 0 1 9.5 3h10A1.5 1.5 0 0 1 21 4.5v8a1.5 1.5 0 0 1-1.5 1.5H16" />
  </Line>
);
export const DoorExitIcon = () => (
  <Line>
    <path d="M14 4H6a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h8" />
    <path d="M11 12h10M18 9l3 3-3 3" />
  </Line>
);
export const ChevronRightIcon = () => (
  <Line>
    <path d="M9 6l6 6-6 6" />
  </Line>
);
export const CrossIcon = () => (
  <Line>
    <path d="M6 6l12 12M18 6L6 18" />
  </Line>
);
export const EnvelopeIcon = () => (
  <Line>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <path d="M3 7l9 6 9-6" />
  </Line>
);
export const BookIcon = () => (
  <Line>
    <path d="M12 6.5C10 5 7 4.5 3 5v13c4-.5 7 0 9 1.5 2-1.5 5-2 9-1.5V5c-4-.5-7 0-9 1.5zM12 6.5v13" />
  </Line>
);
export const PowerIcon = () => (
  <Line>
    <path d="M12 3v9" />
    <path d="M6.3 7a8 8 0 1 0 11.4 0" />
  </Line>
);
export const AlertCircleIcon = () => (
  <Line>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7.5v6M12 16.5v.1" />
  </Line>
);
export const WrenchIcon = () => (
  <Line>
    <path d="M14.7 6.3a4 4 0 0 0-5.4 5.1L3.5 17.2a1.8 1.8 0 0 0 2.6 2.6l5.8-5.8a4 4 0 0 0 5.1-5.4l-2.6 2.6-2.2-.4-.4-2.2z" />
  </Line>
);
export const PageIcon = () => (
  <Line>
    <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
    <path d="M14 3v5h5M9 13h6M9 17h6" />
  </Line>
);

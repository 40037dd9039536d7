// The line icons of the transcript, drawn in the current text colour.

const paths = {
  copy: "M8 8h12v12H8zM4 16V4h12",
  check: "M5 12l5 5 9-10",
  x: "M6 6l12 12M18 6L6 18",
  wrap: "M4 6h16M4 12h13a3 3 0 0 1 0 6h-4M15 16l-2 2 2 2M4 18h5",
  retry: "M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5",
  restore: "M4 12a8 8 0 1 0 2.3-5.7M4 4v5h5",
  fork: "M6 3v6a3 3 0 0 0 3 3h6a3 3 0 0 1 3 3v6M6 3a2 2 0 1 0 0 .01M18 21a2 2 0 1 0 0-.01M6 9v12",
  caretRight: "M9 6l6 6-6 6",
  caretDown: "M6 9l6 6 6-6",
  terminal: "M4 5h16v14H4zM7 10l3 2-3 2M12 15h5",
  code: "M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16",
  eye: "M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z",
  pencil: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4M4 4h7",
  search: "M10 4a6 6 0 1 0 0 12 6 6 0 0 0 0-12zM15 15l5 5",
  globe: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18",
  books: "M4 4h4v16H4zM10 4h4v16h-4zM16 5l3.5-1 3 15-3.5 1z",
  robot: "M6 8h12v11H6zM12 4v4M9 12v1M15 12v1M9 16h6M3 12v3M21 12v3",
  wrench: "M14 6a4 4 0 0 0 5 5l-9 9a2 2 0 0 1-3-3l9-9a4 4 0 0 0-2-2z",
  brain: "M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 6 0V4a3 3 0 0 0-3 0zM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-6 0",
  diff: "M6 3v12M3 6h6M15 18h6M18 9a3 3 0 1 0 0-.01M6 21a3 3 0 1 0 0-.01",
  target: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 12h.01",
  shieldWarning: "M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6zM12 8v5M12 16v.01",
  arrowDown: "M12 4v16M5 13l7 7 7-7",
  quote: "M5 11h4v6H5zM5 11c0-3 1-5 4-6M14 11h4v6h-4zM14 11c0-3 1-5 4-6",
  dots: "M5 12h.01M12 12h.01M19 12h.01",
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  checkCircle: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM8 12l3 3 5-6",
  xCircle: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM9 9l6 6M15 9l-6 6",
  clock: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 2",
  minusCircle: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM8 12h8",
  image: "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9h.01",
  openOut: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
} as const;

export type TranscriptIconName = keyof typeof paths;

export function TIcon({ name, size = 14, className }: { name: TranscriptIconName; size?: number; className?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={name === "check" || name === "x" ? 2.4 : 1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={className}
    >
      <path d={paths[name]} />
    </svg>
  );
}

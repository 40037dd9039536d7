// The terminal's own icon; the others come from the workspace's set.

export function TerminalIcon({ size = 13 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className="shrink-0">
      <path d="M3 5h18v14H3zM7 10l3 2-3 2M12 15h5" />
    </svg>
  );
}

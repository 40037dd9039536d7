// The line icons of the settings dialog that the workspace's own set lacks.

const paths = {
  keyboard: "M3 6h18v12H3zM7 10h.01M11 10h.01M15 10h.01M7 14h10",
  download: "M12 4v11M7 10l5 5 5-5M5 20h14",
  shield: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM4 12h2M18 12h2M12 4v2M12 18v2M6.3 6.3l1.4 1.4M16.3 16.3l1.4 1.4M6.3 17.7l1.4-1.4M16.3 7.7l1.4-1.4",
  ban: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM5.6 5.6l12.8 12.8",
  restore: "M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4",
  move: "M5 12h14M13 6l6 6-6 6",
  picture: "M3 5h18v14H3zM3 16l5-5 5 5 3-3 5 5M15.5 9.5h.01",
  folder: "M3 6h6l2 2h10v11H3z",
  clock: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 2",
  play: "M7 5l12 7-12 7z",
  chat: "M4 5h16v11H9l-5 4z",
  reload: "M20 12a8 8 0 1 1-2.3-5.7M20 4v4h-4",
  import: "M12 3v12M7 10l5 5 5-5M4 15v5h16v-5",
  tokens: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM9 9h6M12 9v7",
  terminal: "M3 5h18v14H3zM7 10l3 2-3 2M12 15h5",
  log: "M6 3h9l4 4v14H6zM9 12h7M9 16h7",
  calendar: "M4 6h16v14H4zM4 10h16M8 3v4M16 3v4",
  plug: "M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4",
} as const;

export type SettingsIconName = keyof typeof paths;

export function SettingsIcon({ name, size = 16 }: { name: SettingsIconName; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className="shrink-0">
      <path d={paths[name]} />
    </svg>
  );
}

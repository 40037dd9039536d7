// The few line icons the workspace draws.

const paths = {
  caret: "M6 9l6 6 6-6",
  chevron: "M9 6l6 6-6 6",
  branch: "M6 3v12M18 9a3 3 0 1 0 0-.01M6 21a3 3 0 1 0 0-.01M18 9c0 6-12 3-12 9",
  tasks: "M4 6h16M4 12h16M4 18h10",
  changes: "M12 4v16M4 12h16",
  archive: "M3 5h18v4H3zM5 9v10h14V9M10 13h4",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM4 12h2M18 12h2M12 4v2M12 18v2",
  plus: "M12 5v14M5 12h14",
  minus: "M5 12h14",
  folderPlus: "M3 6h6l2 2h10v11H3zM12 11v5M9.5 13.5h5",
  folder: "M3 6h6l2 2h10v11H3z",
  star: "M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z",
  pin: "M9 3h6l-1 6 4 4H6l4-4zM12 13v8",
  warning: "M12 3l10 18H2zM12 10v5M12 18v.01",
  check: "M5 12l5 5 9-10",
  sort: "M7 4v16M3 16l4 4 4-4M14 6h7M14 12h5M14 18h3",
  undo: "M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3",
  pencil: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4",
  download: "M12 4v11M7 10l5 5 5-5M5 20h14",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  log: "M6 3h9l4 4v14H6zM9 12h7M9 16h7",
  image: "M3 5h18v14H3zM3 16l5-5 5 5 3-3 5 5",
  lock: "M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4",
  stack: "M12 3l9 5-9 5-9-5zM3 13l9 5 9-5",
  x: "M6 6l12 12M18 6L6 18",
  search: "M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 1 0 0-13zM15.5 15.5L20 20",
  restore: "M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4",
} as const;

export type IconName = keyof typeof paths;

export function Icon({ name, size = 14, filled = false }: { name: IconName; size?: number; filled?: boolean }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={filled ? "currentColor" : "none"}
      stroke="currentColor"
      strokeWidth={name === "check" ? 3 : 1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className="shrink-0"
    >
      <path d={paths[name]} />
    </svg>
  );
}

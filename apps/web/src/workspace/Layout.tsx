// The frames of the workspace's regions: project header, activity bar, sidebar frame with its resize
// handle, the file and bottom panel slots, the status bar, the error toast and the small context menu.

import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { AgentKind, Project } from "../ipc/types";
import { appVersion } from "../shell";
import { capitalize } from "../shared/format";
import { agentLabels } from "../shared/labels";
import { PopupMenu } from "../shared/PopupMenu";
import { Spinner } from "../shared/Spinner";
import { Icon, type IconName } from "./icons";
import {
  avatarColor,
  BOTTOM_PANEL,
  clamp,
  FILE_PANEL,
  initialSidebarWidth,
  panelHeight,
  PANEL_HEIGHT_KEY,
  SIDEBAR,
  SIDEBAR_LOCK_KEY,
  SIDEBAR_WIDTH_KEY,
  store,
} from "./panes";
import { keyLabel, useShortcutBindings } from "../shortcuts/bindings";

export type SidebarView = "tasks" | "changes" | "archived";

function ProjectAvatar({ name }: { name: string | null }) {
  if (name === null) {
    return (
      <span className="flex size-5 items-center justify-center rounded-[4px] bg-accent-soft text-accent-text">
        <Icon name="stack" size={13} />
      </span>
    );
  }
  return (
    <span
      className="flex size-5 items-center justify-center rounded-[4px] text-[10px] font-semibold text-white"
      style={{ background: avatarColor(name) }}
    >
      {name.trim().slice(0, 2).toUpperCase()}
    </span>
  );
}

export const ProjectHeader = memo(function ProjectHeader({
  projects,
  current,
  onSelectProject,
  onOpenFolder,
}: {
  projects: readonly Project[];
  current: Project | null;
  onSelectProject: (id: string) => void;
  onOpenFolder: () => void;
}) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (value) => live && setVersion(value),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <header className="flex h-[var(--toolbar-h)] shrink-0 items-center gap-2 border-b border-border bg-panel px-2">
      <PopupMenu
        label="Projects"
        trigger={({ open, toggle }) => (
          <button
            type="button"
            className="flex items-center gap-2 rounded-[var(--radius)] px-1.5 py-1 text-sm hover:bg-hover"
            aria-label={`Project: ${current?.name ?? "No project"}`}
            aria-haspopup="menu"
            aria-expanded={open}
            onClick={toggle}
          >
            <ProjectAvatar name={current?.name ?? null} />
            <span className="max-w-[180px] truncate font-medium">{current?.name ?? "No project"}</span>
            <Icon name="caret" size={12} />
          </button>
        )}
        content={(close) => (
          <>
            {projects.map((project) => (
              <button
                key={project.id}
                type="button"
                role="menuitemradio"
                aria-checked={project.id === current?.id}
                className="flex h-7 items-center gap-2 px-3 text-left text-sm hover:bg-hover"
                onClick={() => {
                  close();
                  onSelectProject(project.id);
                }}
              >
                <span className={`size-1.5 rounded-full ${project.id === current?.id ? "bg-accent" : "bg-transparent"}`} />
                {project.name}
              </button>
            ))}
            {projects.length > 0 && <div role="separator" className="my-1 border-t border-border" />}
            <button
              type="button"
              role="menuitem"
              className="flex h-7 items-center px-3 text-left text-sm hover:bg-hover"
              onClick={() => {
                close();
                onOpenFolder();
              }}
            >
              Open folder…
            </button>
          </>
        )}
      />
      <span className="flex-1" />
      {version !== null && <span className="badge">v{version}</span>}
    </header>
  );
});

const views: { view: SidebarView; label: string; command: string; icon: IconName }[] = [
  { view: "tasks", label: "Tasks", command: "sidebar.showTasks", icon: "tasks" },
  { view: "changes", label: "Changes", command: "sidebar.showChanges", icon: "changes" },
  { view: "archived", label: "Archived", command: "sidebar.showArchived", icon: "archive" },
];

/** Views whose screens exist; the others keep their slot but offer no button yet. */
const availableViews = new Set<SidebarView>(["tasks", "changes", "archived"]);

export const ActivityBar = memo(function ActivityBar({
  view,
  onSelectView,
  onOpenSettings,
}: {
  view: SidebarView | null;
  onSelectView: (view: SidebarView) => void;
  onOpenSettings: () => void;
}) {
  // Tooltips follow the person's key choices.
  useShortcutBindings();
  return (
    <nav aria-label="Views" className="flex w-[var(--activity-bar-w)] shrink-0 flex-col items-center gap-1 border-r border-border bg-panel py-2">
      {views
        .filter((entry) => availableViews.has(entry.view))
        .map((entry) => {
          const key = keyLabel(entry.command);
          return (
            <button
              key={entry.view}
              type="button"
              className={`btn-icon size-7 ${view === entry.view ? "bg-selected-muted text-fg" : ""}`}
              aria-label={entry.label}
              title={key ? `${entry.label} (${key})` : entry.label}
              aria-pressed={view === entry.view}
              onClick={() => onSelectView(entry.view)}
            >
              <Icon name={entry.icon} size={20} />
            </button>
          );
        })}
      <span className="flex-1" />
      {(() => {
        const key = keyLabel("settings.open");
        return (
          <button type="button" className="btn-icon size-7" aria-label="Settings" title={key ? `Settings (${key})` : "Settings"} onClick={() => onOpenSettings()}>
            <Icon name="settings" size={20} />
          </button>
        );
      })()}
    </nav>
  );
});

export function useSidebarWidth() {
  const [width, setWidth] = useState(initialSidebarWidth);
  const [locked, setLocked] = useState(() => {
    try {
      return localStorage.getItem(SIDEBAR_LOCK_KEY) === "1";
    } catch {
      return false;
    }
  });
  const set = (value: number) => {
    const next = clamp(Math.round(value), SIDEBAR.min, SIDEBAR.max);
    setWidth(next);
    store(SIDEBAR_WIDTH_KEY, String(next));
  };
  const reset = () => {
    store(SIDEBAR_WIDTH_KEY, null);
    setWidth(SIDEBAR.initial);
  };
  const toggleLock = () => {
    setLocked((was) => {
      store(SIDEBAR_LOCK_KEY, was ? "0" : "1");
      return !was;
    });
  };
  return { width, locked, set, reset, toggleLock };
}

export interface MenuItem {
  label: string;
  icon: IconName;
  danger?: boolean;
  run: () => void;
}

export interface MenuRequest {
  x: number;
  y: number;
  items: MenuItem[];
}

export function ContextMenu({ request, onClose }: { request: MenuRequest | null; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!request) return;
    const press = (event: MouseEvent) => {
      if (box.current && event.target instanceof Node && box.current.contains(event.target)) return;
      onClose();
    };
    const key = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    window.addEventListener("mousedown", press, true);
    window.addEventListener("keydown", key);
    window.addEventListener("resize", onClose);
    return () => {
      window.removeEventListener("mousedown", press, true);
      window.removeEventListener("keydown", key);
      window.removeEventListener("resize", onClose);
    };
  }, [request, onClose]);
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [request]);
  if (!request) return null;
  return (
    <div
      ref={box}
      role="menu"
      aria-label="Actions"
      className="fixed z-50 min-w-[160px] rounded-[var(--radius)] border border-border bg-elevated py-1 text-sm shadow-[var(--shadow-popup)]"
      style={{ left: request.x, top: request.y }}
      onContextMenu={(event) => event.preventDefault()}
    >
      {request.items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={`flex h-[26px] w-full items-center gap-2 px-3 text-left hover:bg-hover focus:bg-hover focus:outline-none ${item.danger ? "text-danger" : ""}`}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          <Icon name={item.icon} />
          {item.label}
        </button>
      ))}
    </div>
  );
}

/** Pointer handlers of a separator: a primary press starts a drag, moves report the pointer, release ends it. */
function useSeparatorDrag(onMove: (event: React.PointerEvent) => void, onEnd?: () => void, enabled = true) {
  const dragging = useRef(false);
  const end = () => {
    if (!dragging.current) return;
    dragging.current = false;
    onEnd?.();
  };
  return {
    onPointerDown: (event: React.PointerEvent) => {
      if (!enabled || event.button !== 0) return;
      dragging.current = true;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      event.preventDefault();
    },
    onPointerMove: (event: React.PointerEvent) => {
      if (dragging.current && enabled) onMove(event);
    },
    onPointerUp: end,
    onPointerCancel: end,
  };
}

/** The "Search…" button at the top of the sidebar, which opens the command palette. */
function SearchButton({ onOpen }: { onOpen: () => void }) {
  useShortcutBindings();
  const key = keyLabel("palette.toggle");
  return (
    <button
      type="button"
      className="mx-2 mt-2 mb-1 flex h-7 shrink-0 items-center gap-2 rounded-[var(--radius-sm)] border border-border-strong bg-editor px-2 text-left text-fg-subtle hover:border-accent"
      onClick={onOpen}
    >
      <Icon name="search" size={13} />
      <span className="flex-1">Search…</span>
      {key && <span className="font-mono text-[11px]">{key}</span>}
    </button>
  );
}

export function SidebarFrame({
  width,
  locked,
  onResize,
  onReset,
  onToggleLock,
  onOpenPalette,
  children,
}: {
  width: number;
  locked: boolean;
  onResize: (width: number) => void;
  onReset: () => void;
  onToggleLock: (x: number, y: number) => void;
  onOpenPalette: () => void;
  children: ReactNode;
}) {
  const frame = useRef<HTMLElement>(null);
  const drag = useSeparatorDrag((event) => onResize(event.clientX - (frame.current?.getBoundingClientRect().left ?? 0)), undefined, !locked);
  return (
    <aside
      ref={frame}
      aria-label="Sidebar"
      className="relative flex shrink-0 flex-col border-r border-border bg-panel text-[13px] [--text-xs:12px] [--text-sm:13px]"
      style={{ width }}
      onContextMenu={(event) => {
        if (event.defaultPrevented) return;
        event.preventDefault();
        onToggleLock(event.clientX, event.clientY);
      }}
    >
      <SearchButton onOpen={onOpenPalette} />
      <div className="flex min-h-0 flex-1 flex-col">{children}</div>
      <div
        role="separator"
        aria-label="Resize sidebar"
        aria-orientation="vertical"
        aria-valuenow={width}
        aria-valuemin={SIDEBAR.min}
        aria-valuemax={SIDEBAR.max}
        tabIndex={0}
        className={`absolute top-0 right-[-3px] z-10 h-full w-[6px] ${locked ? "" : "cursor-col-resize hover:bg-accent-soft"}`}
        {...drag}
        onKeyDown={(event) => {
          if (locked) return;
          if (event.key === "ArrowLeft") onResize(width - SIDEBAR.step);
          else if (event.key === "ArrowRight") onResize(width + SIDEBAR.step);
          else return;
          event.preventDefault();
        }}
        onDoubleClick={() => {
          if (!locked) onReset();
        }}
      />
    </aside>
  );
}

/** The file panel's slot: its separator and width; the panel itself is drawn by the caller. */
export function FilePanelSlot({ bodyRef, children }: { bodyRef: React.RefObject<HTMLElement | null>; children: ReactNode }) {
  const [width, setWidth] = useState<number | null>(null);
  const slot = useRef<HTMLDivElement>(null);
  const bounds = () => {
    const body = bodyRef.current?.getBoundingClientRect();
    return { right: body?.right ?? window.innerWidth, max: (body?.width ?? window.innerWidth) * FILE_PANEL.maxShare };
  };
  const current = width ?? Math.max(420, (slot.current?.parentElement?.getBoundingClientRect().width ?? 0) * 0.46);
  const set = (value: number) => setWidth(clamp(value, FILE_PANEL.min, bounds().max));
  const drag = useSeparatorDrag((event) => set(bounds().right - event.clientX));
  return (
    <div ref={slot} className="flex shrink-0" style={{ width: current }}>
      <div
        role="separator"
        aria-label="Resize file panel"
        aria-orientation="vertical"
        tabIndex={0}
        className="flex w-1 shrink-0 cursor-col-resize justify-center"
        {...drag}
        onKeyDown={(event) => {
          if (event.key === "ArrowLeft") set(current + FILE_PANEL.step);
          else if (event.key === "ArrowRight") set(current - FILE_PANEL.step);
        }}
      >
        <span className="w-px bg-border" />
      </div>
      <div className="min-w-0 flex-1">{children}</div>
    </div>
  );
}

function readPanelHeight(): number {
  try {
    const value = Number(localStorage.getItem(PANEL_HEIGHT_KEY));
    return Number.isFinite(value) && value > 0 ? value : BOTTOM_PANEL.initial;
  } catch {
    return BOTTOM_PANEL.initial;
  }
}

/** The bottom panel's slot at its stored height, kept inside the column when laid out. */
export function BottomPanelSlot({ columnRef, children }: { columnRef: React.RefObject<HTMLElement | null>; children: ReactNode }) {
  const [stored, setStored] = useState(readPanelHeight);
  const [columnHeight, setColumnHeight] = useState(() => columnRef.current?.getBoundingClientRect().height ?? window.innerHeight);
  useLayoutEffect(() => {
    const column = columnRef.current;
    if (!column) return;
    const measure = () => setColumnHeight(column.getBoundingClientRect().height);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(column);
    return () => observer?.disconnect();
  }, [columnRef]);
  const shown = panelHeight(stored, columnHeight);
  const within = (value: number) => Math.round(clamp(value, BOTTOM_PANEL.min, columnHeight * BOTTOM_PANEL.maxShare));
  const keep = (value: number) => {
    setStored(value);
    store(PANEL_HEIGHT_KEY, String(value));
  };
  // The height follows the pointer and is stored, rounded, when the button is released.
  const drag = useSeparatorDrag(
    (event) => setStored(within((columnRef.current?.getBoundingClientRect().bottom ?? window.innerHeight) - event.clientY)),
    () => keep(Math.round(shown)),
  );
  return (
    <div className="relative shrink-0 border-t border-border bg-panel" style={{ height: shown }} data-testid="bottom-panel">
      <div
        role="separator"
        aria-label="Resize panel"
        aria-orientation="horizontal"
        tabIndex={0}
        className="absolute top-[-2px] left-0 z-10 h-1 w-full cursor-row-resize"
        {...drag}
        onKeyDown={(event) => {
          if (event.key === "ArrowUp") keep(within(shown + BOTTOM_PANEL.step));
          else if (event.key === "ArrowDown") keep(within(shown - BOTTOM_PANEL.step));
        }}
      />
      {children}
    </div>
  );
}

export const StatusBar = memo(function StatusBar({
  project,
  branch,
  changes,
  title,
  planMode,
  working,
  done,
  agent,
  onOpenChanges,
}: {
  project: string | null;
  branch: string | null;
  changes: number;
  title: string | null;
  planMode: boolean;
  working: boolean;
  done: boolean;
  agent: AgentKind;
  onOpenChanges: () => void;
}) {
  return (
    <footer aria-label="Status bar" className="flex h-[var(--statusbar-h)] shrink-0 items-center gap-3 border-t border-border bg-panel px-3 text-xs text-fg-muted">
      <span className="flex items-center gap-1">
        {project ?? "No project"}
        {branch !== null && (
          <>
            <Icon name="chevron" size={11} />
            <Icon name="branch" size={12} />
            <span>{branch}</span>
          </>
        )}
      </span>
      <span className="flex-1" />
      {title !== null && (
        <span className="flex max-w-[40%] items-center gap-1.5">
          <span className="size-1.5 shrink-0 rounded-full bg-accent" />
          <span className="truncate">{capitalize(title)}</span>
        </span>
      )}
      <button type="button" className="hover:text-fg" aria-label={`Open changes: ${changes}`} onClick={onOpenChanges}>
        {changes} changes
      </button>
      <span>Chat Mode: {planMode ? "Plan" : "Default"}</span>
      <span className="flex items-center gap-1" data-testid="activity">
        {working ? (
          <>
            <Spinner size={11} />
            {agentLabels[agent]} working…
          </>
        ) : done ? (
          <>
            Done
            <span className="text-success">
              <Icon name="check" size={12} />
            </span>
          </>
        ) : (
          "Idle"
        )}
      </span>
    </footer>
  );
});

/**
 * The layer of a dialog over the whole window: transparent for the command palette, dimmed for the others.
 * A mouse press on the layer itself, outside the dialog, dismisses it.
 */
export function Overlay({ dim = false, onDismiss, children }: { dim?: boolean; onDismiss: () => void; children: ReactNode }) {
  return (
    <div
      className={`fixed inset-0 z-40 ${dim ? "flex items-center justify-center bg-black/40" : ""}`}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onDismiss();
      }}
    >
      {children}
    </div>
  );
}

export function ErrorToast({ text, onDismiss }: { text: string | null; onDismiss: () => void }) {
  if (text === null) return null;
  return (
    <div
      role="alert"
      className="fixed right-4 bottom-[calc(var(--statusbar-h)+12px)] z-50 flex max-w-[420px] items-start gap-3 rounded-[var(--radius)] border border-danger bg-elevated px-3 py-2 text-sm text-fg shadow-[var(--shadow-popup)]"
    >
      <span className="selectable min-w-0 flex-1 break-words">{text}</span>
      <button type="button" className="link shrink-0" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

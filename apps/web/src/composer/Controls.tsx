// The composer's pickers: the model button with its picker, effort, compaction point, access mode and
// the chat's custom agent.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import type { AccessMode, Agent, AgentKind } from "../ipc/types";
import type { ModelLists } from "../ipc/models";
import { TIcon } from "../artifacts/icons";
import { AgentLogo } from "../shared/AgentLogo";
import { agentLabels } from "../shared/labels";
import { PopupMenu } from "../shared/PopupMenu";
import { defaultEfforts, rememberAccessMode, rememberCompactWindow, rememberEffort } from "../shared/remembered";
import { errorText, tokenCount } from "../shared/format";
import {
  allRows,
  compactLabel,
  digitRow,
  effortLabel,
  initialTab,
  legacyRows,
  placePicker,
  readFavorites,
  shownRows,
  writeFavorites,
  type ModelRow,
  type PickerTab,
} from "./models";

const triggerClass = "inline-flex h-7 max-w-[180px] items-center gap-1 rounded px-1.5 text-[length:var(--fs-sm)] text-fg-muted hover:bg-hover";
const radioClass = "flex w-full flex-col rounded px-3 py-1.5 text-left text-[length:var(--fs-sm)] hover:bg-hover aria-checked:bg-selected";
const shortNames: Record<AgentKind, string> = { claude: "Claude", codex: "Codex", antigravity: "Antigravity", opencode: "OpenCode", api: "API" };

// ---- Model ---------------------------------------------------------------------------------------

export function ModelButton({
  kind,
  model,
  kinds,
  lists,
  onPick,
  openRequest,
}: {
  kind: AgentKind;
  model: string | null;
  kinds: readonly AgentKind[];
  lists: ModelLists;
  onPick: (kind: AgentKind, model: string | null) => void;
  openRequest: number;
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const seen = useRef(openRequest);
  useEffect(() => {
    if (openRequest !== 0 && openRequest !== seen.current) setOpen(true);
    seen.current = openRequest;
  }, [openRequest]);
  const label = lists[kind]?.find((option) => option.id === model)?.label ?? model ?? "Default";
  const close = () => {
    setOpen(false);
    button.current?.focus({ preventScroll: true });
  };
  return (
    <>
      <button
        ref={button}
        type="button"
        className={triggerClass}
        aria-label={`Choose model: ${label}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <AgentLogo kind={kind} size={16} model={model ?? undefined} />
        <span className="truncate">{label}</span>
        <span aria-hidden>▾</span>
      </button>
      {open && button.current && (
        <ModelPicker kind={kind} model={model} kinds={kinds} lists={lists} anchor={button.current} onPick={(k, m) => (close(), onPick(k, m))} onClose={close} />
      )}
    </>
  );
}

function ModelPicker({
  kind,
  model,
  kinds,
  lists,
  anchor,
  onPick,
  onClose,
}: {
  kind: AgentKind;
  model: string | null;
  kinds: readonly AgentKind[];
  lists: ModelLists;
  anchor: HTMLElement;
  onPick: (kind: AgentKind, model: string | null) => void;
  onClose: () => void;
}) {
  const rows = useMemo(() => allRows(kinds, lists), [kinds, lists]);
  const currentKey = `${kind}:${model ?? "default"}`;
  const [favorites, setFavorites] = useState(readFavorites);
  const [tab, setTab] = useState<PickerTab>(() => initialTab(kinds, rows, favorites, kind));
  const current = rows.find((row) => row.key === currentKey);
  const [legacyOpen, setLegacyOpen] = useState<AgentKind | null>(current?.option.isLegacy && !favorites.includes(currentKey) ? kind : null);
  const [query, setQuery] = useState("");
  const shown = shownRows(rows, tab, query, favorites);
  const legacy = query.trim() ? [] : legacyRows(rows, tab, favorites);
  const [highlight, setHighlight] = useState(0);
  const panel = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const [place, setPlace] = useState(() => placePicker(anchor.getBoundingClientRect(), { width: innerWidth, height: innerHeight }));

  useLayoutEffect(() => {
    const update = () => setPlace(placePicker(anchor.getBoundingClientRect(), { width: innerWidth, height: innerHeight }));
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, [anchor]);
  useEffect(() => search.current?.focus(), []);
  const shownKey = shown.map((row) => row.key).join(",");
  useEffect(() => {
    const at = shown.findIndex((row) => row.key === currentKey);
    setHighlight(query.trim() || at < 0 ? 0 : at);
  }, [shownKey]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const outside = (event: Event) => {
      const target = event.target as Node;
      if (panel.current?.contains(target) || anchor.contains(target)) return;
      if (event.type === "pointerdown") onClose();
      else event.preventDefault();
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("wheel", outside, { capture: true, passive: false });
    document.addEventListener("touchmove", outside, { capture: true, passive: false });
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("wheel", outside, true);
      document.removeEventListener("touchmove", outside, true);
    };
  }, [anchor, onClose]);

  const toggleFavorite = (row: ModelRow) => {
    const next = favorites.includes(row.key) ? favorites.filter((key) => key !== row.key) : [...favorites, row.key];
    setFavorites(next);
    writeFavorites(next);
  };
  const onKey = (event: React.KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === "Escape") return (event.preventDefault(), onClose());
    if ((event.ctrlKey || event.metaKey) && /^[1-9]$/u.test(event.key)) {
      event.preventDefault();
      const row = digitRow(shown, event.key);
      if (row) onPick(row.kind, row.option.id);
      return;
    }
    if (event.target !== search.current || shown.length === 0) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setHighlight((at) => (at + (event.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const row = shown[highlight];
      if (row) onPick(row.kind, row.option.id);
    }
  };

  const renderRow = (row: ModelRow, index: number | null) => (
    <div
      key={row.key}
      role="option"
      aria-selected={row.key === currentKey}
      tabIndex={index === null ? 0 : -1}
      data-highlighted={index !== null && index === highlight ? "" : undefined}
      className={`flex min-h-11 cursor-pointer items-center gap-2 rounded px-2 ${index !== null && index === highlight ? "bg-hover" : ""}`}
      onMouseMove={() => index !== null && setHighlight(index)}
      onClick={() => onPick(row.kind, row.option.id)}
      onKeyDown={(event) => {
        if (index === null && (event.key === "Enter" || event.key === " ")) onPick(row.kind, row.option.id);
      }}
    >
      <div className="min-w-0 flex-1">
        <div className="truncate text-xs font-medium">{row.option.label}</div>
        <div className="flex items-center gap-1 text-xs text-fg-muted" title={row.option.id === null ? "Configured CLI default; session or project settings may override it" : undefined}>
          <AgentLogo kind={row.kind} size={12} />
          {row.option.id === null ? (row.option.defaultModel ?? "CLI default") : shortNames[row.kind]}
        </div>
      </div>
      {index !== null && index < 9 && <kbd className="text-xs text-fg-subtle">{/Mac/u.test(navigator.platform) ? "Cmd" : "Ctrl"}+{index + 1}</kbd>}
      <button
        type="button"
        aria-label={favorites.includes(row.key) ? `Remove ${row.option.label} from favorites` : `Add ${row.option.label} to favorites`}
        className={favorites.includes(row.key) ? "text-accent" : "text-fg-subtle"}
        onClick={(event) => (event.stopPropagation(), toggleFavorite(row))}
        onKeyDown={(event) => event.stopPropagation()}
      >
        {favorites.includes(row.key) ? "★" : "☆"}
      </button>
    </div>
  );

  const searching = query.trim() !== "";
  const style: React.CSSProperties = {
    position: "fixed",
    left: place.left,
    top: place.top ?? undefined,
    bottom: place.bottom ?? undefined,
    width: Math.min(360, innerWidth - 16),
    height: place.maxHeight,
  };
  return (
    <div ref={panel} role="dialog" aria-label="Choose model" className="model-picker-panel z-50 flex rounded-lg border border-border-strong bg-elevated shadow-[var(--shadow-popup)]" style={style} onKeyDown={onKey}>
      {!searching && (
        <div className="flex w-11 flex-col items-center gap-1 bg-panel py-2">
          <button type="button" aria-label="Favorites" aria-pressed={tab === "favorites"} className={tab === "favorites" ? "text-accent" : ""} onClick={() => setTab("favorites")}>
            ★
          </button>
          <hr className="w-6 border-border" />
          {kinds.map((k) => (
            <button key={k} type="button" aria-label={agentLabels[k]} aria-pressed={tab === k} className={tab === k ? "border-r-[3px] border-accent" : ""} onClick={() => setTab(k)}>
              <AgentLogo kind={k} size={20} />
            </button>
          ))}
        </div>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        <input
          ref={search}
          role="combobox"
          aria-label="Search models"
          aria-controls="model-list"
          aria-expanded
          aria-activedescendant={shown[highlight]?.key}
          placeholder="Search models..."
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          className="m-2 rounded border border-border bg-input px-2 py-1 text-sm"
        />
        <div id="model-list" role="listbox" aria-label="Models" className="min-h-0 flex-1 overflow-y-auto px-1">
          {shown.map((row, index) => renderRow(row, index))}
          {legacy.length > 0 && (
            <button type="button" className="flex w-full items-center justify-between px-2 py-2 text-xs text-fg-muted" onClick={() => setLegacyOpen(legacyOpen ? null : (tab as AgentKind))}>
              <span>Legacy models {legacy.length}</span>
              <span>›</span>
            </button>
          )}
          {shown.length === 0 && legacy.length === 0 && <p className="p-3 text-sm text-fg-muted">No models found</p>}
        </div>
      </div>
      {legacyOpen && legacy.length > 0 && (
        <div
          aria-label="Legacy models"
          role="listbox"
          className="absolute top-0 h-full w-[300px] overflow-y-auto rounded-lg border border-border-strong bg-elevated p-1"
          style={place.legacyLeft ? { right: "calc(100% + 6px)" } : { left: "calc(100% + 6px)" }}
        >
          <h3 className="px-2 py-1 text-xs font-semibold">Legacy models</h3>
          {legacy.map((row) => renderRow(row, null))}
        </div>
      )}
    </div>
  );
}

// ---- Effort, compaction and access ---------------------------------------------------------------

export function EffortPicker({ kind, effort, levels, onPick }: { kind: AgentKind; effort: string | null; levels: readonly string[] | null; onPick: (level: string | null) => void }) {
  const offered = levels && levels.length ? levels : levels ? [] : defaultEfforts[kind];
  if (offered.length === 0) return null;
  const selected = effort && offered.includes(effort) ? effort : null;
  const text = selected ? effortLabel(selected) : "Default";
  return (
    <PopupMenu
      label="Effort"
      up
      trigger={({ toggle }) => (
        <button type="button" className={triggerClass} title="Effort" aria-label={`Effort: ${text}`} onClick={toggle}>
          <span className="truncate">{text}</span>
          <span aria-hidden>▾</span>
        </button>
      )}
      content={(close) =>
        [null, ...offered].map((level) => (
          <button
            key={level ?? "default"}
            type="button"
            role="menuitemradio"
            aria-checked={level === selected}
            className={radioClass}
            onClick={() => {
              close();
              rememberEffort(kind, level);
              onPick(level);
            }}
          >
            {level ? effortLabel(level) : "Default"}
          </button>
        ))
      }
    />
  );
}

export function CompactPicker({
  kind,
  window: value,
  fallback,
  full,
  context,
  onPick,
  onCompactNow,
}: {
  kind: AgentKind;
  window: number | null;
  fallback: number;
  full: number | null;
  context: number | null;
  onPick: (value: number | null) => void;
  onCompactNow?: () => void;
}) {
  const point = value ?? fallback;
  const capacity = point > 0 ? point : full;
  const fill = context && capacity ? context / capacity : 0;
  const label = compactLabel(point);
  return (
    <PopupMenu
      label="Compact at"
      up
      trigger={({ toggle }) => (
        <button
          type="button"
          className={triggerClass}
          aria-label={`Compact at: ${label}`}
          title={context == null ? "Compact at" : `Context ${tokenCount(context)}, compacts at ${label.toLowerCase()}`}
          onClick={toggle}
        >
          <ContextRing fill={fill} />
          <span className="truncate">{label}</span>
          <span aria-hidden>▾</span>
        </button>
      )}
      content={(close) => (
        <>
          {[null, 128000, 256000, 512000, 0].map((choice) => (
            <button
              key={String(choice)}
              type="button"
              role="menuitemradio"
              aria-checked={choice === value}
              className={radioClass}
              onClick={() => {
                close();
                rememberCompactWindow(kind, choice);
                onPick(choice);
              }}
            >
              {choice === null ? `Default (${compactLabel(fallback)})` : compactLabel(choice)}
            </button>
          ))}
          {onCompactNow && (
            <>
              <hr className="my-1 border-border" />
              <button type="button" role="menuitem" className={radioClass} onClick={() => (close(), onCompactNow())}>
                Compact now
              </button>
            </>
          )}
        </>
      )}
    />
  );
}

export function ContextRing({ fill }: { fill: number }) {
  const circumference = 2 * Math.PI * 6;
  const share = Math.min(1, Math.max(0, fill));
  return (
    <svg width={16} height={16} viewBox="0 0 16 16" aria-hidden className={fill >= 0.9 ? "text-warning" : ""}>
      <circle cx={8} cy={8} r={6} fill="none" stroke="currentColor" strokeWidth={2} opacity={0.3} />
      {share > 0 && (
        <circle cx={8} cy={8} r={6} fill="none" stroke="currentColor" strokeWidth={2} strokeDasharray={`${share * circumference} ${circumference}`} transform="rotate(-90 8 8)" />
      )}
    </svg>
  );
}

const accessModes: { mode: AccessMode; label: string; description: string }[] = [
  { mode: "supervised", label: "Supervised", description: "Ask before commands and file changes." },
  { mode: "auto-accept-edits", label: "Auto-accept edits", description: "Auto-approve edits, ask before other actions." },
  { mode: "auto", label: "Auto", description: "Supported providers approve routine actions; others still ask." },
  { mode: "full-access", label: "Full access", description: "Allow commands and edits without prompts." },
];

export function AccessPicker({ mode, onPick }: { mode: AccessMode; onPick: (mode: AccessMode) => void }) {
  const current = accessModes.find((entry) => entry.mode === mode) ?? accessModes[3];
  return (
    <PopupMenu
      label="Access"
      up
      trigger={({ toggle }) => (
        <button type="button" className={triggerClass} aria-label={`Access: ${current.label}`} onClick={toggle}>
          <span className="truncate">{current.label}</span>
          <span aria-hidden>▾</span>
        </button>
      )}
      content={(close) =>
        accessModes.map((entry) => (
          <button
            key={entry.mode}
            type="button"
            role="menuitemradio"
            aria-checked={entry.mode === current.mode}
            className={`${radioClass} min-w-[300px]`}
            onClick={() => {
              close();
              rememberAccessMode(entry.mode);
              onPick(entry.mode);
            }}
          >
            <span>{entry.label}</span>
            <span className="text-xs text-fg-muted">{entry.description}</span>
          </button>
        ))
      }
    />
  );
}

// ---- Custom agent role ---------------------------------------------------------------------------

type RoleList = { state: "loading" } | { state: "failed" } | { state: "loaded"; agents: Agent[] };

function RoleMenu({ projectId, role, onPick, close }: { projectId: string | null; role: string | null; onPick: (role: string | null) => void; close: () => void }) {
  const [list, setList] = useState<RoleList>({ state: "loading" });
  const [editError, setEditError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.listAgents(projectId).then(
      (agents) => live && setList({ state: "loaded", agents }),
      () => live && setList({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [projectId]);
  if (list.state === "loading") return <p className="px-3 py-2 text-[length:var(--fs-sm)] text-fg-muted">Loading agents…</p>;
  if (list.state === "failed")
    return (
      <p role="alert" className="px-3 py-2 text-[length:var(--fs-sm)] text-danger">
        Could not load agents.
      </p>
    );
  const pick = (name: string | null) => {
    close();
    onPick(name);
  };
  return (
    <div className="w-[300px] overflow-y-auto" style={{ maxHeight: "min(50vh, 24rem)" }}>
      <div className="w-[290px]">
        {editError && (
          <p role="alert" className="px-3 py-1 text-xs text-danger">
            {editError}
          </p>
        )}
        <button type="button" role="menuitemradio" aria-checked={role === null} className={radioClass} onClick={() => pick(null)}>
          No agent
        </button>
        {list.agents.map((agent) => (
          <div key={agent.path} className="group relative">
            <button
              type="button"
              role="menuitemradio"
              aria-checked={agent.name === role}
              title={agent.description ? `${agent.name}: ${agent.description}` : agent.name}
              className={`${radioClass} pr-9`}
              onClick={() => pick(agent.name)}
            >
              <span className="truncate">{agent.name}</span>
              {agent.description && <span className="truncate text-xs text-fg-muted">{agent.description}</span>}
            </button>
            <button
              type="button"
              aria-label={`Edit ${agent.name}`}
              title={`Edit ${agent.name}`}
              className="absolute top-1.5 right-1.5 hidden h-6 w-6 items-center justify-center rounded text-fg-muted group-hover:flex hover:bg-hover"
              onClick={() => {
                setEditError(null);
                commands.openAgent(agent.path, projectId).then(close, (failure: unknown) => setEditError(errorText(failure)));
              }}
            >
              <TIcon name="pencil" size={14} />
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}

export function RolePicker({ projectId, role, onPick }: { projectId: string | null; role: string | null; onPick: (role: string | null) => void }) {
  return (
    <PopupMenu
      label="Agent"
      up
      trigger={({ toggle }) => (
        <button type="button" className={triggerClass} aria-label={`Agent: ${role ?? "none"}`} onClick={toggle}>
          <span aria-hidden className="flex">
            <TIcon name="robot" size={16} />
          </span>
          <span className="truncate">{role ?? "Agent"}</span>
          <span aria-hidden>▾</span>
        </button>
      )}
      content={(close) => <RoleMenu projectId={projectId} role={role} onPick={onPick} close={close} />}
    />
  );
}

// The "Usage" button at the sidebar's bottom edge and its popover: for each connected agent program,
// how much of each plan window is used, when it resets, the plan and whether checks are rate-limited.

import { useCallback, useEffect, useId, useRef, useState } from "react";
import { agentCommands, modelCommands, usageCommands } from "../ipc/commands";
import type { AgentKind, ProviderUsage, UsageWindow } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { errorText } from "../shared/format";
import { useDismiss } from "../shared/hooks";
import { agentLabels } from "../shared/labels";
import { Spinner } from "../shared/Spinner";
import {
  clampPercent,
  emptyText,
  highestPercent,
  isRateLimited,
  popoverAgents,
  resetText,
  retryText,
  ringDash,
  ringTone,
  shownAgents,
  statusLine,
  tabTitle,
  type UsageEntry,
} from "./usage";

type Entries = Partial<Record<AgentKind, UsageEntry>>;
type Animation = { kind: AgentKind; name: "shake" | "denied"; serial: number } | null;

const UP_TO_DATE_MS = 1_200;

/** The popover's state and its fetches; lives while the workspace is shown. */
function useUsageState(connected: readonly AgentKind[]) {
  const [entries, setEntries] = useState<Entries>({});
  const [fetching, setFetching] = useState<ReadonlySet<AgentKind>>(new Set());
  const [animation, setAnimation] = useState<Animation>(null);
  const [upToDate, setUpToDate] = useState<AgentKind | null>(null);
  const [modelServiceUsable, setModelServiceUsable] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const busy = useRef(new Set<AgentKind>());
  const lastUpdated = useRef(new Map<AgentKind, number | null>());
  const upToDateTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const serial = useRef(0);
  useEffect(() => () => clearTimeout(upToDateTimer.current), []);

  const fetchAgents = useCallback(async (kinds: readonly AgentKind[], forced: boolean) => {
    const fresh = kinds.filter((kind) => !busy.current.has(kind));
    fresh.forEach((kind) => busy.current.add(kind));
    setFetching(new Set(busy.current));
    await Promise.all(
      fresh.map(async (kind) => {
        const status = await agentCommands.detectAgent(kind).catch(() => null);
        let usage: ProviderUsage | null = null;
        let fetchError: string | null = null;
        if (status?.installed && status.signedIn) {
          try {
            usage = await usageCommands.getUsage(kind, forced);
          } catch (failure) {
            fetchError = errorText(failure);
          }
        }
        const taken = Date.now();
        if (forced) {
          if (isRateLimited(usage, taken)) {
            setAnimation({ kind, name: "denied", serial: ++serial.current });
          } else if (lastUpdated.current.get(kind) === (usage?.updatedAt ?? null)) {
            setAnimation({ kind, name: "shake", serial: ++serial.current });
            setUpToDate(kind);
            clearTimeout(upToDateTimer.current);
            upToDateTimer.current = setTimeout(() => setUpToDate(null), UP_TO_DATE_MS);
          }
        }
        lastUpdated.current.set(kind, usage?.updatedAt ?? null);
        setNow(taken);
        setEntries((was) => ({ ...was, [kind]: { status, usage, fetchError } }));
        busy.current.delete(kind);
        setFetching(new Set(busy.current));
      }),
    );
  }, []);

  const opened = useCallback(() => {
    setNow(Date.now());
    void fetchAgents(popoverAgents(connected), false);
    modelCommands
      .listApiProviders()
      .then((providers) => setModelServiceUsable(providers.some((p) => p.enabled && p.models.length > 0)))
      .catch(() => setModelServiceUsable(false));
  }, [connected, fetchAgents]);

  return { entries, fetching, animation, setAnimation, upToDate, modelServiceUsable, now, setNow, fetchAgents, opened };
}

function Ring({ percent, size, stroke, children }: { percent: number; size: number; stroke: number; children?: React.ReactNode }) {
  const radius = (size - stroke) / 2;
  const { length, circumference } = ringDash(percent, radius);
  const share = clampPercent(percent);
  return (
    <span className="relative inline-flex shrink-0 items-center justify-center" style={{ width: size, height: size }}>
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} className="absolute inset-0 -rotate-90" aria-hidden="true">
        <circle cx={size / 2} cy={size / 2} r={radius} fill="none" strokeWidth={stroke} className="stroke-selected-muted" />
        {share > 0 && (
          <circle
            data-tone={ringTone(percent)}
            cx={size / 2}
            cy={size / 2}
            r={radius}
            fill="none"
            strokeWidth={stroke}
            strokeLinecap="round"
            strokeDasharray={`${length} ${circumference}`}
            className={`usage-arc usage-arc-${ringTone(percent)}`}
          />
        )}
      </svg>
      {children}
    </span>
  );
}

function WindowRow({ window, now }: { window: UsageWindow; now: number }) {
  return (
    <li className="flex items-center gap-3 py-1.5">
      <Ring percent={window.usedPercent} size={42} stroke={3.5}>
        <span className="relative text-[11px] font-medium tabular-nums">{Math.round(clampPercent(window.usedPercent))}%</span>
      </Ring>
      <span className="flex min-w-0 flex-col">
        <span className="truncate">{window.label}</span>
        {window.resetsAt !== null && <span className="text-xs text-fg-muted">Resets {resetText(window.resetsAt, now)}</span>}
      </span>
    </li>
  );
}

function Panel({ kind, entry, now, upToDate, hidden }: { kind: AgentKind; entry: UsageEntry | undefined; now: number; upToDate: boolean; hidden: boolean }) {
  const usage = entry?.usage ?? null;
  const limited = isRateLimited(usage, now);
  const line = statusLine(entry);
  return (
    <div role="tabpanel" aria-label={agentLabels[kind]} className={`col-start-1 row-start-1 min-w-0 ${hidden ? "invisible" : ""}`} aria-hidden={hidden}>
      <div className="flex items-center gap-2">
        <span className="font-semibold">{agentLabels[kind]}</span>
        <span className="ml-auto">
          {limited && usage?.retryAt != null ? (
            <span className="rounded bg-[var(--danger-soft)] px-1.5 py-0.5 text-xs text-danger">
              Rate limited<span aria-hidden="true"> · {retryText(usage.retryAt, now)}</span>
            </span>
          ) : upToDate ? (
            <span className="text-xs text-fg-muted">Up to date</span>
          ) : usage?.plan ? (
            <span className="rounded bg-accent-soft px-1.5 py-0.5 text-xs text-accent-text">{usage.plan}</span>
          ) : null}
        </span>
      </div>
      {line !== null && <p className="mt-1 text-xs text-fg-muted">{line}</p>}
      {usage && usage.windows.length > 0 && (
        <ul className="mt-1">
          {usage.windows.map((window) => (
            <WindowRow key={window.label} window={window} now={now} />
          ))}
        </ul>
      )}
    </div>
  );
}

export function UsagePopover({ connected }: { connected: readonly AgentKind[] }) {
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<AgentKind | null>(null);
  const container = useRef<HTMLDivElement>(null);
  const popoverId = useId();
  const state = useUsageState(connected);
  const { entries, now, setNow, animation, setAnimation } = state;
  useDismiss(container, open, () => setOpen(false));

  const agents = popoverAgents(connected);
  const shown = shownAgents(agents, entries);
  const active = tab !== null && shown.includes(tab) ? tab : (shown[0] ?? null);
  const anyLimited = shown.some((kind) => isRateLimited(entries[kind]?.usage, now));
  const activeLimited = active !== null && isRateLimited(entries[active]?.usage, now);

  // While a rate limit shows, the clock moves every second so its time left counts down.
  useEffect(() => {
    if (!open || !anyLimited) return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [open, anyLimited, setNow]);

  const toggle = () => {
    if (!open) state.opened();
    setOpen(!open);
  };
  const refreshClass =
    animation && animation.kind === active ? (animation.name === "shake" ? "refresh-shake" : "refresh-denied") : "";

  return (
    <div ref={container} className="relative shrink-0">
      {open && (
        <div
          id={popoverId}
          role="dialog"
          aria-label="Usage"
          className="absolute right-2 bottom-full left-2 z-50 mb-1 rounded-[var(--radius)] border border-border bg-elevated p-2 shadow-[var(--shadow-popup)]"
        >
          {shown.length === 0 ? (
            <p className="px-1 py-2 text-fg-muted">{emptyText(connected, state.modelServiceUsable)}</p>
          ) : (
            <div className="flex gap-2">
              <div role="tablist" aria-label="Agents" aria-orientation="vertical" className="flex flex-col items-center gap-1">
                {shown.map((kind) => {
                  const usage = entries[kind]?.usage;
                  return (
                    <button
                      key={kind}
                      type="button"
                      role="tab"
                      aria-selected={kind === active}
                      aria-label={agentLabels[kind]}
                      title={tabTitle(agentLabels[kind], usage, now)}
                      onClick={() => {
                        setTab(kind);
                        setAnimation(null);
                      }}
                      className={`flex h-10 w-10 items-center justify-center rounded ${kind === active ? "bg-selected" : "hover:bg-hover"}`}
                    >
                      <Ring percent={highestPercent(usage) ?? 0} size={34} stroke={3}>
                        <span className="relative">
                          <AgentLogo kind={kind} size={18} />
                        </span>
                      </Ring>
                    </button>
                  );
                })}
                <button
                  key={animation?.serial ?? 0}
                  type="button"
                  aria-label={activeLimited ? "Rate limited" : "Refresh"}
                  title={activeLimited ? "Rate limited" : "Refresh"}
                  disabled={active === null}
                  onClick={() => active && void state.fetchAgents([active], true)}
                  className={`mt-auto flex h-7 w-7 items-center justify-center rounded text-fg-muted hover:bg-hover ${refreshClass}`}
                >
                  {active !== null && state.fetching.has(active) ? (
                    <Spinner size={14} />
                  ) : (
                    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
                      <path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7" strokeLinecap="round" strokeLinejoin="round" />
                    </svg>
                  )}
                </button>
              </div>
              <div className="grid min-w-0 flex-1">
                {shown.map((kind) => (
                  <Panel key={kind} kind={kind} entry={entries[kind]} now={now} upToDate={state.upToDate === kind} hidden={kind !== active} />
                ))}
              </div>
            </div>
          )}
        </div>
      )}
      <button
        type="button"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-controls={open ? popoverId : undefined}
        onClick={toggle}
        className="flex h-7 w-full items-center gap-2 border-t border-border px-3 text-fg-muted hover:bg-hover hover:text-fg"
      >
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
          <path d="M4 20V10M10 20V4M16 20v-7M22 20H2" strokeLinecap="round" />
        </svg>
        Usage
      </button>
    </div>
  );
}

// The floating panel of the subagents the running turn started: the live ones first, the finished ones
// folded under "Previous agents", each with its status and running time, a detail card on hover or
// focus, and, for Claude Code, a stop button for a running one.

import { useEffect, useMemo, useRef, useState } from "react";
import { TIcon } from "../artifacts/icons";
import type { AgentKind, Thread, ToolCall } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { clockDuration, errorText, shortDuration } from "../shared/format";
import { PopupMenu } from "../shared/PopupMenu";
import { Spinner } from "../shared/Spinner";
import { currentTurnTools, isActiveCall, subagentDotColour, subagentName, subagentStatus, toolElapsed, useNow } from "./lineage";

export interface LineagePanelProps {
  thread: Thread;
  /** Whether a turn runs: the menu's "Disconnect agent session" needs one. */
  working: boolean;
  /** Stops the whole turn. */
  onDisconnect: () => void;
  onError: (message: string) => void;
  /** Stops one running subagent of the thread. */
  onStopSubagent: (threadId: string, toolId: string) => Promise<void>;
}

/** The subagents of the current turn, the live ones apart from the finished ones. */
export function lineageOf(thread: Pick<Thread, "messages">) {
  const subagents = currentTurnTools(thread).filter((call) => call.subagent);
  return {
    live: subagents.filter(isActiveCall),
    finished: subagents.filter((call) => !isActiveCall(call)),
    newest: subagents.at(-1)?.id ?? null,
  };
}

function StatusLine({ call, now }: { call: ToolCall; now: number }) {
  const elapsed = toolElapsed(call, now);
  const mark =
    call.status === "running" ? <Spinner size={11} /> : call.status === "done" ? <TIcon name="check" size={11} /> : call.status === "error" ? <TIcon name="x" size={11} /> : null;
  return (
    <span className="flex items-center gap-1.5">
      {mark}
      <span className="flex-1">{subagentStatus[call.status].text}</span>
      {elapsed !== null && <span className="tabular-nums">{clockDuration(elapsed)}</span>}
    </span>
  );
}

function DetailCard({ call, calls, now }: { call: ToolCall; calls: readonly ToolCall[]; now: number }) {
  const child = calls.filter((other) => other.parent === call.id && !other.subagent).at(-1);
  return (
    <div
      role="tooltip"
      className="pointer-events-none absolute top-0 right-full mr-2 flex w-64 flex-col gap-1 rounded-[var(--radius)] border border-border bg-elevated p-2.5 text-[length:var(--fs-xs)] shadow-[var(--shadow-popup)]"
    >
      <strong className="break-words">{subagentName(call)}</strong>
      <span className="text-fg-muted">
        {call.subagent?.model || "inherits model"} · {call.subagent?.kind}
      </span>
      <StatusLine call={call} now={now} />
      {child && (
        <span className="truncate font-mono text-fg-muted">
          {child.name} {child.summary}
        </span>
      )}
    </div>
  );
}

function LineageRow({ call, calls, agent, now, onStop }: { call: ToolCall; calls: readonly ToolCall[]; agent: AgentKind; now: number; onStop: (() => void) | null }) {
  const [hovered, setHovered] = useState(false);
  const [card, setCard] = useState(false);
  const [stopFocused, setStopFocused] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);
  const name = subagentName(call);
  const status = subagentStatus[call.status];
  const elapsed = toolElapsed(call, now);
  const canStop = call.status === "running" && !!onStop;
  const stopShown = canStop && (hovered || stopFocused);
  return (
    <li
      tabIndex={0}
      aria-label={`${name}, ${status.text}`}
      className="relative flex items-center gap-2 rounded-[var(--radius)] px-1.5 py-1 outline-none hover:bg-hover focus-visible:ring-2 focus-visible:ring-accent"
      onPointerEnter={() => {
        setHovered(true);
        cancel();
        timer.current = setTimeout(() => setCard(true), 200);
      }}
      onPointerLeave={() => {
        setHovered(false);
        cancel();
        setCard(false);
      }}
      onFocus={() => setCard(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setCard(false);
      }}
    >
      <span className="relative flex shrink-0">
        <AgentLogo kind={agent} size={16} />
        <span className="absolute -right-0.5 -bottom-0.5 size-[7px] rounded-full" style={{ background: subagentDotColour[status.tone] }} />
      </span>
      <span className="min-w-0 flex-1 truncate text-[length:var(--fs-sm)]">{name}</span>
      <span className="relative flex h-5 min-w-5 items-center justify-end">
        {call.status === "error" ? (
          <span className="text-[length:var(--fs-xs)] text-danger">Failed</span>
        ) : (
          !stopShown && elapsed !== null && <span className="text-[length:var(--fs-xs)] text-fg-subtle tabular-nums">{shortDuration(elapsed)}</span>
        )}
        {canStop && (
          <button
            type="button"
            aria-label={`Stop subagent ${name}`}
            title="Stop subagent"
            className={`absolute right-0 flex size-5 items-center justify-center rounded hover:bg-hover ${stopShown ? "" : "pointer-events-none opacity-0"}`}
            onFocus={() => setStopFocused(true)}
            onBlur={() => setStopFocused(false)}
            onClick={onStop}
          >
            <span className="size-2.5 rounded-[2px] bg-danger" />
          </button>
        )}
      </span>
      {card && <DetailCard call={call} calls={calls} now={now} />}
    </li>
  );
}

export function LineagePanel({ thread, working, onDisconnect, onError, onStopSubagent }: LineagePanelProps) {
  // Per thread, the newest subagent when the person closed the panel there; a newer one reopens it.
  const [closed, setClosed] = useState<Record<string, string>>({});
  const [expanded, setExpanded] = useState(false);
  const calls = useMemo(() => currentTurnTools(thread), [thread]);
  const { live, finished, newest } = useMemo(() => lineageOf(thread), [thread]);
  const now = useNow(live.length > 0);
  if (newest === null || closed[thread.id] === newest) return null;
  const running = live.filter((call) => call.status === "running").length;
  const stopFor = (call: ToolCall) =>
    thread.agent === "claude" ? () => void onStopSubagent(thread.id, call.id).catch((failure: unknown) => onError(errorText(failure))) : null;
  const row = (call: ToolCall) => <LineageRow key={call.id} call={call} calls={calls} agent={thread.agent} now={now} onStop={stopFor(call)} />;
  return (
    <aside
      aria-label="Lineage"
      data-testid="lineage-panel"
      className="absolute top-3 right-4 z-20 flex w-[280px] flex-col gap-1 rounded-[var(--radius-lg)] border border-border bg-panel p-2 shadow-[var(--shadow-popup)]"
    >
      <div className="flex items-center gap-2 pl-1.5">
        <h2 className="flex-1 text-[length:var(--fs-sm)] font-semibold">{running > 0 ? `Lineage · ${running} running` : "Lineage"}</h2>
        <PopupMenu
          label="Lineage actions"
          alignEnd
          trigger={({ open, toggle }) => (
            <button type="button" aria-label="Lineage actions" aria-haspopup="menu" aria-expanded={open} className="rounded p-1 hover:bg-hover" onClick={toggle}>
              <TIcon name="dots" size={14} />
            </button>
          )}
          content={(close) => (
            <div className="flex w-[222px] flex-col">
              <button
                type="button"
                role="menuitem"
                disabled={!working}
                className="px-3 py-1.5 text-left text-[length:var(--fs-sm)] hover:bg-hover disabled:text-fg-subtle disabled:hover:bg-transparent"
                onClick={() => {
                  close();
                  onDisconnect();
                }}
              >
                Disconnect agent session
              </button>
              <button
                type="button"
                role="menuitem"
                className="px-3 py-1.5 text-left text-[length:var(--fs-sm)] hover:bg-hover"
                onClick={() => {
                  close();
                  setClosed((held) => ({ ...held, [thread.id]: newest }));
                }}
              >
                Close lineage
              </button>
            </div>
          )}
        />
      </div>
      {live.length > 0 && <ul className="flex flex-col">{live.map(row)}</ul>}
      {finished.length > 0 && (
        <>
          <hr className="border-border" />
          <button type="button" aria-expanded={expanded} className="flex items-center gap-1 px-1.5 py-1 text-left text-[length:var(--fs-xs)] text-fg-muted hover:text-fg" onClick={() => setExpanded((was) => !was)}>
            <span className={`transition-transform motion-reduce:transition-none ${expanded ? "rotate-90" : ""}`}>
              <TIcon name="caretRight" size={11} />
            </span>
            {expanded ? "Previous agents" : `Previous agents (${finished.length})`}
          </button>
          {expanded && <ul className="flex flex-col">{finished.map(row)}</ul>}
        </>
      )}
    </aside>
  );
}

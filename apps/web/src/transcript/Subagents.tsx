// Subagents a reply started: one row each, or a group that opens to its rows, with their status and time.

import { useState } from "react";
import { TIcon } from "../artifacts/icons";
import type { AgentKind, ToolCall } from "../ipc/types";
import { isActiveCall, subagentDotColour as dotColour, subagentName, subagentStatus, useNow } from "../lineage/lineage";
import { AgentLogo } from "../shared/AgentLogo";
import { groupElapsed, groupSummary, subagentDetail, subagentElapsed } from "./subagents";

export function SubagentAvatar({ kind, dot }: { kind: AgentKind; dot: string | null }) {
  return (
    <span className="relative flex size-6 shrink-0 items-center justify-center rounded-full border border-border bg-panel ring-2 ring-[var(--bg-editor)]">
      <AgentLogo kind={kind} size={13} />
      {dot && <span className="absolute -right-0.5 -bottom-0.5 size-2 rounded-full" style={{ background: dot }} />}
    </span>
  );
}

export type OpenThread = (threadId: string) => void;

export function SubagentRow({ call, all, agent, onOpenThread }: { call: ToolCall; all: readonly ToolCall[]; agent: AgentKind; onOpenThread: OpenThread | null }) {
  const active = isActiveCall(call);
  const now = useNow(active);
  const status = subagentStatus[call.status];
  const label = subagentName(call);
  const detail = subagentDetail(call, all);
  const elapsed = subagentElapsed(call, now);
  const showStatus = !!detail && (active || call.status !== "done");
  const body = (
    <>
      <SubagentAvatar kind={agent} dot={dotColour[status.tone]} />
      <span className="flex min-w-0 flex-1 flex-col text-left">
        <span className="flex items-baseline gap-2">
          <span className="truncate text-[length:var(--fs-xs)] font-medium">{label}</span>
          {showStatus && <span className={`text-[10px] ${call.status === "error" ? "text-danger" : "text-fg-subtle"}`}>{status.text}</span>}
        </span>
        <span className="truncate text-[11px] text-fg-muted">{detail || status.text}</span>
      </span>
      {elapsed && <span className="text-[length:var(--fs-xs)] text-fg-subtle tabular-nums">{elapsed}</span>}
      {call.childThreadId && <TIcon name="caretRight" size={12} />}
    </>
  );
  if (call.childThreadId && onOpenThread) {
    const id = call.childThreadId;
    return (
      <button type="button" aria-label={`Open ${label}`} className="flex w-full items-center gap-2 rounded-[var(--radius)] px-1 py-1 hover:bg-hover" onClick={() => onOpenThread(id)}>
        {body}
      </button>
    );
  }
  return <div className="flex w-full items-center gap-2 px-1 py-1">{body}</div>;
}

export function SubagentGroup({ calls, all, agent, onOpenThread }: { calls: ToolCall[]; all: readonly ToolCall[]; agent: AgentKind; onOpenThread: OpenThread | null }) {
  const [open, setOpen] = useState(false);
  const anyActive = calls.some(isActiveCall);
  const now = useNow(anyActive);
  if (calls.length === 1) {
    return (
      <div className="pb-2">
        <SubagentRow call={calls[0]} all={all} agent={agent} onOpenThread={onOpenThread} />
      </div>
    );
  }
  const summary = groupSummary(calls);
  const elapsed = groupElapsed(calls, now);
  const tone = summary.tone === "danger" ? "text-danger" : summary.tone === "accent" ? "text-accent" : "text-fg-subtle";
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        aria-label={`${calls.length} subagents`}
        className={`flex w-full items-center gap-2 rounded-[var(--radius)] px-1 py-1 hover:bg-hover ${open || anyActive ? "" : "text-fg-muted opacity-55"}`}
        onClick={() => setOpen(!open)}
      >
        <span className="flex -space-x-2">
          {calls.slice(0, 3).map((call) => (
            <SubagentAvatar key={call.id} kind={agent} dot={null} />
          ))}
          {calls.length > 3 && (
            <span className="flex size-6 items-center justify-center rounded-full border border-border bg-panel text-[10px]">+{calls.length - 3}</span>
          )}
        </span>
        <span className="flex min-w-0 flex-1 flex-col text-left">
          <span className="text-[length:var(--fs-xs)] font-bold">{calls.length} subagents</span>
          <span className={`truncate text-[11px] ${tone}`}>{summary.text}</span>
        </span>
        {elapsed && <span className="text-[length:var(--fs-xs)] text-fg-subtle tabular-nums">{elapsed}</span>}
        <span className={`transition-transform ${open ? "rotate-180" : ""}`}>
          <TIcon name="caretDown" size={12} />
        </span>
      </button>
      {open && (
        <div className="timeline-expand timeline-expand-enter mt-1 rounded-[var(--radius)] border border-border p-1">
          {calls.map((call) => (
            <SubagentRow key={call.id} call={call} all={all} agent={agent} onOpenThread={onOpenThread} />
          ))}
        </div>
      )}
    </div>
  );
}

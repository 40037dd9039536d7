// An agent's reply as a timeline: a live phase line while it works, then a summary that folds away the
// steps before the answer; prose, plans, approvals, subagents and steps in the order they happened.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { TIcon } from "../artifacts/icons";
import type { AgentKind, Message } from "../ipc/types";
import { useNow } from "../lineage/lineage";
import { MarkdownView } from "../markdown/MarkdownView";
import { clockDuration } from "../shared/format";
import { Spinner } from "../shared/Spinner";
import { isGoalClearedText } from "../strips/goal";
import { PlanCard } from "./PlanCard";
import { StreamedText } from "./StreamedText";
import { SubagentGroup, type OpenThread } from "./Subagents";
import { buildEntries, entryKey, foldSteps, replyPhase, replySummary, visibleEntries, type Entry, type LiveFields } from "./timeline";
import { WorkGroup, type OpenFile } from "./WorkGroup";

// Page-lifetime memory of replies, so that rows the list recycles keep their open state.
const seenStreaming = new Set<string>();
const mounted = new Set<string>();

export function GoalLine({ text, live, pending }: { text: string; live: boolean; pending: boolean }) {
  return (
    <p className={`flex items-center gap-2 text-fg-muted ${live ? "goal-cleared-in" : ""}`}>
      {pending ? <Spinner size={12} /> : <TIcon name="check" size={12} />}
      <span>{text}</span>
    </p>
  );
}

export function CompactionNotice({ label, summary, entering }: { label: string; summary: string | null; entering: boolean }) {
  const [open, setOpen] = useState(false);
  const line = (
    <>
      <span>{label}</span>
      <span className="h-px flex-1 bg-border" />
    </>
  );
  if (summary === null) {
    return <div className={`flex items-center gap-2 text-[length:var(--fs-sm)] text-fg-subtle ${entering ? "timeline-enter" : ""}`}>{line}</div>;
  }
  return (
    <div className={entering ? "timeline-enter" : undefined}>
      <button type="button" aria-expanded={open} className="group flex w-full items-center gap-2 text-[length:var(--fs-sm)] text-fg-subtle" onClick={() => setOpen(!open)}>
        {line}
        <span className="opacity-0 group-hover:opacity-100">
          <TIcon name={open ? "caretDown" : "caretRight"} size={12} />
        </span>
      </button>
      {open && (
        <div className="timeline-expand timeline-expand-enter mt-1 max-h-64 overflow-auto rounded-[var(--radius)] bg-editor p-2 text-[length:var(--fs-sm)] text-fg-muted">
          <MarkdownView text={summary} />
        </div>
      )}
    </div>
  );
}

function PhaseLine({ message, phase }: { message: Message; phase: NonNullable<ReturnType<typeof replyPhase>> }) {
  const now = useNow(phase.type === "working");
  let content: ReactNode;
  switch (phase.type) {
    case "retry":
      content = (
        <>
          <TIcon name="retry" size={12} />
          {`Retrying: ${phase.reason} (${phase.attempt}/${phase.maxAttempts})`}
        </>
      );
      break;
    case "checking-goal":
      content = (
        <>
          <TIcon name="target" size={12} />
          Checking goal
        </>
      );
      break;
    case "compacting":
      content = <span className="text-shimmer">Compacting context</span>;
      break;
    default:
      content = <span className="text-shimmer">Working for {clockDuration(now - message.createdAt)}</span>;
  }
  return <div className="mb-2 flex h-6 items-center gap-2 border-b border-border text-[length:var(--fs-sm)] text-fg-muted tabular-nums">{content}</div>;
}

export interface ReplyTimelineProps {
  message: Message & LiveFields;
  agent: AgentKind;
  clearsGoal: boolean;
  compacts: boolean;
  arrived: boolean;
  onOpenThread: OpenThread | null;
  openFile: OpenFile | null;
  renderApprovals: (ids: string[]) => ReactNode;
}

export function ReplyTimeline({ message, agent, clearsGoal, compacts, arrived, onOpenThread, openFile, renderApprovals }: ReplyTimelineProps) {
  const streaming = message.status === "streaming";
  const entries = useMemo(() => buildEntries(message), [message.parts, message.tools, message.text]); // eslint-disable-line react-hooks/exhaustive-deps
  const firstMount = !mounted.has(message.id);
  if (streaming) seenStreaming.add(message.id);
  const [open, setOpen] = useState(() => (arrived && firstMount) || seenStreaming.has(message.id));
  const initialTexts = useRef<Set<number> | null>(null);
  initialTexts.current ??= arrived && firstMount ? new Set() : new Set(entries.filter((entry) => entry.type === "text").map((entry) => entry.index));
  useEffect(() => {
    mounted.add(message.id);
  }, [message.id]);

  const goalOnly =
    clearsGoal || (entries.length > 0 && entries.every((entry) => entry.type === "text" && isGoalClearedText(entry.text)));
  const phase = replyPhase(message, streaming);
  const fold = foldSteps(message, entries, streaming);
  const questions = (ids: string[]) => message.approvals.some((approval) => ids.includes(approval.id) && !!approval.questions?.length);
  const shown = visibleEntries(entries, fold, open, questions);
  const summary = replySummary(message, fold.actions, open);
  const hasSteps = entries.some((entry) => entry.type === "work" || entry.type === "agents");
  const lastEntry = entries.at(-1);

  const renderEntry = (entry: Entry, isLastVisible: boolean): ReactNode => {
    const enter = streaming && isLastVisible ? "timeline-enter" : "";
    switch (entry.type) {
      case "text":
        if (goalOnly) return <GoalLine text={entry.text} live={streaming && !clearsGoal} pending={false} />;
        return (
          <div className={enter}>
            <StreamedText text={entry.text} streaming={streaming && entry === lastEntry} fresh={!initialTexts.current!.has(entry.index)} />
          </div>
        );
      case "plan":
        return (
          <div className={enter}>
            <PlanCard markdown={entry.text} />
          </div>
        );
      case "approvals":
        return <div className="flex flex-col gap-2.5">{renderApprovals(entry.ids)}</div>;
      case "agents":
        return <SubagentGroup calls={entry.calls} all={message.tools} agent={agent} onOpenThread={onOpenThread} />;
      case "compaction": {
        if (compacts || (streaming && message.compacting && entry === lastEntry)) return null;
        const label =
          entry === lastEntry && message.status === "error"
            ? "Compaction failed"
            : entry === lastEntry && message.status === "cancelled"
              ? "Compaction stopped"
              : "Context compacted";
        return <CompactionNotice label={label} summary={entry.summary} entering={streaming && isLastVisible} />;
      }
      case "work":
        return <WorkGroup steps={entry.steps} live={streaming} openFile={openFile} />;
    }
  };

  return (
    <div className="flex flex-col">
      {phase && !goalOnly && !compacts && <PhaseLine message={message} phase={phase} />}
      {!goalOnly && !streaming && (hasSteps || message.status === "cancelled") && (
        <div className="mb-2">
          <button
            type="button"
            disabled={summary.action === null}
            aria-label={summary.action ? `${summary.label}, ${summary.action}` : summary.label}
            className="flex items-center gap-2 text-[length:var(--fs-sm)] text-fg-muted disabled:cursor-default"
            onClick={() => setOpen(!open)}
          >
            <span className={summary.waiting ? "text-shimmer" : undefined}>{summary.label}</span>
            {summary.action && <span className="text-fg-subtle">{summary.action}</span>}
            {summary.action && <TIcon name={open ? "caretDown" : "caretRight"} size={12} />}
          </button>
          {summary.superseded && <div className="text-[length:var(--fs-xs)] text-fg-subtle">Cut off by steer</div>}
        </div>
      )}
      {streaming && clearsGoal && entries.length === 0 && <GoalLine text="Clearing goal" live pending />}
      {shown.map((entry, index) => {
        const content = renderEntry(entry, index === shown.length - 1);
        return content === null ? null : (
          <div key={entryKey(entry)} className="pb-2">
            {content}
          </div>
        );
      })}
    </div>
  );
}

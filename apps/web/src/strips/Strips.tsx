// The strips between the transcript and the composer: pending approvals, the question and reply-choice
// card, queued follow-up messages, the goal and the plan hand-off.

import { useEffect, useRef, useState } from "react";
import type { AgentKind, Approval, BackgroundTask, Goal, Message, Project } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { Spinner } from "../shared/Spinner";
import {
  choiceKey,
  currentStep,
  goalElapsed,
  goalResumable,
  goalStateLabel,
  goalStats,
  primaryWay,
  stepSignature,
  suggestionLine,
  taskElapsed,
  taskKindLabel,
  wayLabel,
  type AllowWay,
  type PlanStep,
} from "./logic";

/** Keeps showing the last content for 220 ms after it goes, so the closing transition can play. */
export function StripPresence({ present, children }: { present: boolean; children: React.ReactNode }) {
  const [held, setHeld] = useState<React.ReactNode>(present ? children : null);
  useEffect(() => {
    if (present) {
      setHeld(children);
      return;
    }
    const timer = setTimeout(() => setHeld(null), 220);
    return () => clearTimeout(timer);
  }, [present, children]);
  return (
    <div className="composer-strip-presence" data-open={present} aria-hidden={!present} inert={!present}>
      <div className="composer-strip-clip">{present ? children : held}</div>
    </div>
  );
}

const ways: readonly AllowWay[] = ["once", "local", "everywhere"];

export function ApprovalBar({
  approvals,
  scopeName,
  remembered,
  onAnswer,
}: {
  approvals: readonly Approval[];
  scopeName: string;
  remembered: (approval: Approval) => AllowWay;
  onAnswer: (approval: Approval, allow: boolean, way: AllowWay | null) => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const approval = approvals[0];
  const primary = primaryWay(approval, remembered(approval));
  const choose = (way: AllowWay) => {
    setMenuOpen(false);
    onAnswer(approval, true, way);
  };
  return (
    <div role="group" aria-label="Approval request" className="mb-2 rounded-lg border border-warning p-3">
      <div className="flex items-center gap-2">
        <span className="text-warning">⚠</span>
        <strong className="min-w-0 flex-1 truncate">{approval.title}</strong>
        {approvals.length > 1 && <span className="text-fg-muted tabular-nums">1/{approvals.length}</span>}
      </div>
      {approval.detail && (
        <pre className="mt-2 max-h-40 overflow-auto font-mono text-xs break-all whitespace-pre-wrap select-text">{approval.detail}</pre>
      )}
      <div className="mt-2 flex justify-end gap-2">
        <button type="button" className="rounded border border-border px-3 py-1 text-sm" onClick={() => onAnswer(approval, false, null)}>
          Deny
        </button>
        <div className="relative flex">
          <button type="button" className="rounded bg-accent px-3 py-1 text-sm text-on-accent" onClick={() => choose(primary)}>
            {primary === "once" ? "Allow" : wayLabel(primary, scopeName)}
          </button>
          {!!approval.suggestions?.length && (
            <button
              type="button"
              aria-label="More ways to allow"
              aria-haspopup="menu"
              className="ml-px rounded bg-accent px-1 text-on-accent"
              onClick={() => setMenuOpen((open) => !open)}
            >
              ▾
            </button>
          )}
          {menuOpen && (
            <div role="menu" className="absolute right-0 bottom-full mb-1 rounded border border-border bg-elevated p-1 shadow">
              {ways.map((way) => (
                <button
                  key={way}
                  type="button"
                  role="menuitem"
                  data-primary={way === primary || undefined}
                  className={`block min-w-65 rounded px-2 py-1 text-left text-sm hover:bg-hover ${way === primary ? "bg-selected" : ""}`}
                  onClick={() => choose(way)}
                >
                  <span className="block">{wayLabel(way, scopeName)}</span>
                  {way !== "once" && <span className="block max-w-90 truncate font-mono text-xs text-fg-muted">{suggestionLine(approval.suggestions ?? [])}</span>}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

export function ChoiceCard({
  question,
  options,
  descriptions,
  confirm = false,
  onPick,
  onOwn,
  onDismiss,
}: {
  question: string | null;
  options: readonly string[];
  descriptions?: readonly (string | undefined)[];
  confirm?: boolean;
  onPick: (text: string) => void;
  onOwn: () => void;
  onDismiss: () => void;
}) {
  const [highlight, setHighlight] = useState<number | null>(null);
  const state = useRef({ highlight, options, confirm, onPick, onOwn, onDismiss });
  state.current = { highlight, options, confirm, onPick, onOwn, onDismiss };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
      const target = event.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.tagName === "SELECT")) return;
      const s = state.current;
      const action = choiceKey(event.key, s.options.length, s.highlight, s.confirm);
      if (!action) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (action.do === "highlight") setHighlight(action.row);
      else if (action.do === "pick") s.onPick(s.options[action.row]);
      else if (action.do === "own") s.onOwn();
      else s.onDismiss();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div role="listbox" aria-label="Choose a reply" className="mb-2 rounded-lg border border-border p-2">
      {question && <h3 className="px-2 py-1 font-semibold select-text">{question}</h3>}
      {options.map((option, index) => (
        <div
          key={option}
          role="option"
          aria-selected={highlight === index}
          className={`flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-sm ${highlight === index ? "bg-selected" : "hover:bg-hover"}`}
          onClick={() => (confirm && highlight !== index ? setHighlight(index) : onPick(option))}
        >
          <kbd className="rounded border border-border px-1 text-xs">{index + 1}</kbd>
          <span className="truncate">{option}</span>
          {descriptions?.[index] && <span className="truncate text-fg-muted">{descriptions[index]}</span>}
        </div>
      ))}
      <div
        role="option"
        aria-selected={highlight === options.length}
        className={`flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-sm text-fg-muted ${highlight === options.length ? "bg-selected" : "hover:bg-hover"}`}
        onClick={onOwn}
      >
        <kbd className="rounded border border-border px-1 text-xs">{options.length + 1}</kbd>
        <span>Submit my own response</span>
      </div>
    </div>
  );
}

export function QueuedStrip({
  queued,
  editingId,
  working,
  canEdit,
  canSteer,
  steerPressed,
  onEdit,
  onRemove,
  onSteer,
  onResume,
  onCancelEdit,
}: {
  queued: readonly Message[];
  editingId: string | null;
  working: boolean;
  canEdit: boolean;
  canSteer: boolean;
  steerPressed: boolean;
  onEdit: (message: Message) => void;
  onRemove: (message: Message) => void;
  onSteer: (message: Message) => void;
  onResume: () => void;
  onCancelEdit: () => void;
}) {
  const [open, setOpen] = useState(true);
  const first = queued[0];
  if (!first) return null;
  const editingThis = editingId === first.id;
  return (
    <section aria-label="Queued messages" className="mb-2 rounded-lg border border-border">
      <div className="flex h-9 items-center gap-2 px-2">
        <button type="button" aria-expanded={open} className="flex flex-1 items-center gap-2 text-xs text-fg-muted uppercase" onClick={() => setOpen(!open)}>
          ☰ Queued message <span className="composer-strip-caret" data-open={open}>›</span>
        </button>
        {editingId !== null && (
          <button type="button" className="text-sm" onClick={onCancelEdit}>
            Cancel edit
          </button>
        )}
        {!working && (
          <button type="button" className="text-sm" onClick={onResume}>
            Send
          </button>
        )}
      </div>
      {open && (
        <div className="flex items-center gap-2 px-2 pb-2">
          <span className="min-w-0 flex-1 truncate text-sm" title={first.text}>
            {first.text || "Attachments only"}
          </span>
          <button
            type="button"
            aria-label="Edit queued message"
            title={editingThis ? "Editing this queued message" : "Edit queued message"}
            disabled={!canEdit || editingId !== null}
            onClick={() => onEdit(first)}
          >
            ✎
          </button>
          <button
            type="button"
            aria-label="Steer queued message"
            aria-pressed={steerPressed}
            title="Send this queued message as a steer"
            disabled={!canSteer}
            onClick={() => onSteer(first)}
          >
            ↪ Steer
          </button>
          <button type="button" aria-label="Remove queued message" title="Remove queued message" onClick={() => onRemove(first)}>
            ×
          </button>
        </div>
      )}
    </section>
  );
}

export function GoalStrip({
  goal,
  working,
  clearing,
  clearError,
  onStop,
  onResume,
  onClear,
}: {
  goal: Goal;
  working: boolean;
  clearing: boolean;
  clearError: string | null;
  onStop: () => void;
  onResume: () => void;
  onClear: () => void;
}) {
  const [now, setNow] = useState(() => Date.now());
  const [open, setOpen] = useState(true);
  useEffect(() => {
    if (goal.status !== "active") return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [goal.status]);
  const label = goalStateLabel(goal, working, clearing);
  const stats = goalStats(goal, goalElapsed(goal, now));
  return (
    <section aria-label="Goal" className="mb-2 rounded-lg border border-border">
      <div className="flex h-9 items-center gap-2 px-2">
        <button type="button" aria-expanded={open} title={goal.objective} className="flex min-w-0 flex-1 items-center gap-2" onClick={() => setOpen(!open)}>
          <span className={goal.status === "active" ? "text-accent" : ""}>◎</span>
          <strong>{label}</strong>
          <span aria-live="polite" className="sr-only">
            {label}
          </span>
          {stats && <span className="truncate text-xs text-fg-muted tabular-nums">{stats}</span>}
          <span className="composer-strip-caret" data-open={open}>
            ›
          </span>
        </button>
        {!clearing && (
          <div className="flex items-center gap-2 text-sm" key={`${goal.status}-${working}`}>
            {working && goal.status === "active" && (
              <button type="button" title="Pause the goal" onClick={onStop}>
                Stop
              </button>
            )}
            {!working && goalResumable(goal) && (
              <button type="button" title="Carry on with the goal" onClick={onResume}>
                Resume
              </button>
            )}
            {!working && clearError && (
              <span role="alert" className="text-danger">
                Couldn't clear goal
              </span>
            )}
            {!working && (
              <button type="button" title="Drop the goal" onClick={onClear}>
                {clearError ? "Retry" : "Clear goal"}
              </button>
            )}
          </div>
        )}
      </div>
      {open && (
        <p className="truncate px-2 pb-2 text-sm" title={goal.objective}>
          {goal.objective}
        </p>
      )}
    </section>
  );
}

export function PlanReadyBar({ title, onImplement, onImplementNew }: { title: string; onImplement: () => void; onImplementNew: () => void }) {
  return (
    <div className="mb-2 flex items-center gap-2 rounded-lg border border-border px-3 py-2" title="Write feedback to refine the plan, or send nothing to implement it">
      <span>☰</span>
      <span className="font-medium text-fg-muted">Plan ready</span>
      <span className="min-w-0 flex-1 truncate">{title}</span>
      <button type="button" className="rounded border border-border px-2 py-1 text-sm" onClick={onImplementNew}>
        Implement in a new thread
      </button>
      <button type="button" className="rounded bg-accent px-2 py-1 text-sm text-on-accent" onClick={onImplement}>
        Implement
      </button>
    </div>
  );
}

export function BackgroundTaskList({ tasks, onStop }: { tasks: readonly BackgroundTask[]; onStop: (task: BackgroundTask) => void }) {
  const live = tasks.filter((task) => task.status === "running" || task.status === "waiting");
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (live.length === 0) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [live.length]);
  if (live.length === 0) return null;
  return (
    <section aria-label="Background tasks" className="mb-2 rounded-lg border border-border">
      {live.map((task) => (
        <div key={task.toolId + task.taskId} className="flex items-center gap-2 px-2 py-1 text-sm">
          {task.status === "running" ? <Spinner /> : <span className="text-fg-muted">Waiting</span>}
          <strong>{taskKindLabel(task.kind)}</strong>
          <span className="min-w-0 flex-1 truncate">{task.description}</span>
          {task.summary && <span className="max-w-[40%] truncate text-fg-muted">{task.summary}</span>}
          <span className="text-fg-muted tabular-nums">{taskElapsed(now - task.startedAt)}</span>
          {task.taskId && (
            <button type="button" className="text-danger" title="Stop background command" aria-label={`Stop background command ${task.description}`} onClick={() => onStop(task)}>
              ■
            </button>
          )}
        </div>
      ))}
    </section>
  );
}

/** The steps of the plan the agent works through; they fold away 1.2 s after all are finished. */
export function usePlanSteps(last: Message | undefined, working: boolean, foldAfterMs = 1200): readonly PlanStep[] | null {
  const live = working && last?.role === "assistant" && last.status === "streaming" && last.plan.length > 0;
  const [fold, setFold] = useState<{ id: string; signature: string | null } | null>(null);
  useEffect(() => {
    if (live && last && fold?.id !== last.id) setFold({ id: last.id, signature: null });
  }, [live, last, fold?.id]);
  const steps = last?.role === "assistant" && last.plan.length > 0 && (live || fold?.id === last.id) ? (last.plan as PlanStep[]) : null;
  const signature = steps ? stepSignature(steps) : null;
  const finished = !!steps && (!live || steps.every((step) => step.status === "done"));
  useEffect(() => {
    if (!finished || !last || signature === null) return;
    const timer = setTimeout(() => setFold((held) => (held?.id === last.id ? { id: last.id, signature } : held)), foldAfterMs);
    return () => clearTimeout(timer);
  }, [finished, signature, last, foldAfterMs]);
  if (!steps || (fold?.id === last?.id && fold?.signature === signature)) return null;
  return steps;
}

export function PlanTasks({ steps }: { steps: readonly PlanStep[] }) {
  const [open, setOpen] = useState(false);
  const lastRunning = useRef<string | null>(null);
  const running = steps.filter((step) => step.status === "running").at(-1);
  if (running) lastRunning.current = running.text;
  const done = steps.filter((step) => step.status === "done").length;
  const current = currentStep(steps, lastRunning.current);
  const icon = (status: PlanStep["status"]) =>
    status === "done" ? <span className="text-accent">✓</span> : status === "running" ? <Spinner /> : status === "error" ? <span className="text-danger">✕</span> : <span className="text-fg-subtle">○</span>;
  return (
    <section role="region" aria-label="Tasks" className="mb-2 rounded-lg border border-border">
      <button type="button" aria-expanded={open} className="flex h-9 w-full items-center gap-2 px-2 text-sm" onClick={() => setOpen(!open)}>
        <span>☰</span>
        <span className="tabular-nums">
          Tasks {done}/{steps.length}
        </span>
        <span className="min-w-0 flex-1 truncate text-left text-fg-muted">{current?.text}</span>
        <span className="h-1 w-16 rounded bg-border">
          <span className="block h-1 rounded bg-accent" style={{ width: `${(done / steps.length) * 100}%` }} />
        </span>
        <span className="composer-strip-caret" data-open={open}>
          ›
        </span>
      </button>
      {open && (
        <ol className="px-3 pb-2 text-sm">
          {steps.map((step, index) => (
            <li key={index} className="flex items-center gap-2">
              {icon(step.status)} {step.text}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

const suggestions = {
  project: [
    ["Explain this codebase", "Explain this codebase"],
    ["Find and fix a bug", "Find and fix a bug"],
    ["Write tests for…", "Write tests for "],
  ],
  scratch: [
    ["Explain a concept", "Explain "],
    ["Draft a script", "Write a script that "],
    ["Review a snippet", "Review this code:\n"],
  ],
} as const;

export function EmptyChat({ kind, project, onOpenFolder, onPrefill }: { kind: AgentKind; project: Project | null; onOpenFolder: () => void; onPrefill: (text: string) => void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6">
      <AgentLogo kind={kind} size={40} />
      <h2 className="text-lg font-semibold">{project ? `What should we build in ${project.name}?` : "What's on your mind?"}</h2>
      {!project && (
        <>
          <p className="text-sm text-fg-muted">This chat has no project; the agent works in a private scratch folder.</p>
          <button type="button" className="rounded border border-border px-3 py-1 text-sm" onClick={onOpenFolder}>
            Open a project
          </button>
        </>
      )}
      <div className="flex max-w-[560px] flex-wrap justify-center gap-2">
        {suggestions[project ? "project" : "scratch"].map(([label, text]) => (
          <button key={label} type="button" className="rounded-full border border-border px-3 py-1 text-sm hover:bg-hover" onClick={() => onPrefill(text)}>
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

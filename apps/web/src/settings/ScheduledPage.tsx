// The Scheduled section: tasks that start a new chat with a stored prompt on a schedule while
// Quorbelin is open, each with its recent runs, and the editor of one task.

import { useCallback, useEffect, useState } from "react";
import { commands } from "../ipc";
import type { AccessMode, AgentKind, ScheduledTask, Settings } from "../ipc/types";
import { errorText } from "../shared/format";
import { agentKinds, agentLabels } from "../shared/labels";
import { Icon } from "../workspace/icons";
import { AlertLine, inputClass, Switch, textAreaClass } from "./blocks";
import { SettingsIcon } from "./icons";
import { dayNames, hoursFromText, newTask, outcomeVerbs, repeatChoices, runsLine, runsTooltip, runTimeText, scheduleText, timeOrDefault, toggleDay, weekdays, withRepeat, withSaved, type RepeatKind } from "./schedule";
import type { SettingsPageProps } from "./SettingsDialog";

const accessModes: { value: AccessMode; label: string }[] = [
  { value: "supervised", label: "Supervised" },
  { value: "auto-accept-edits", label: "Auto-accept edits" },
  { value: "auto", label: "Auto" },
  { value: "full-access", label: "Full access" },
];

const dotColour = { started: "bg-accent", failed: "bg-danger", skipped: "bg-fg-subtle" } as const;
const selectClass = "input text-[length:var(--fs-sm)]";

function TaskCard({
  task,
  settings,
  onRun,
  onEdit,
  onToggle,
  onDelete,
}: {
  task: ScheduledTask;
  settings: Settings;
  onRun: () => void;
  onEdit: () => void;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const now = Date.now();
  const project = task.projectId === null ? null : (settings.projects.find((held) => held.id === task.projectId)?.name ?? "Project");
  const runs = [...task.recentRuns].reverse();
  return (
    <div role="group" aria-label={task.name} className="flex items-start gap-3 rounded-[var(--radius)] border border-border p-3">
      <span className={`mt-0.5 flex size-7 shrink-0 items-center justify-center rounded-full ${task.enabled ? "bg-accent-soft text-accent" : "bg-hover text-fg-subtle"}`}>
        <SettingsIcon name="calendar" size={14} />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span className="flex items-center gap-2">
          <span className="truncate font-semibold">{task.name}</span>
          {!task.enabled && <span className="badge">Paused</span>}
        </span>
        <span className="flex flex-wrap items-center gap-x-3 text-[length:var(--fs-sm)] text-fg-muted">
          <span className="flex items-center gap-1">
            <SettingsIcon name="clock" size={12} />
            {scheduleText(task.schedule)}
          </span>
          <span className="flex items-center gap-1">
            <SettingsIcon name={project === null ? "chat" : "folder"} size={12} />
            {project ?? "Scratch chat"}
          </span>
          <span>{agentLabels[task.agent]}</span>
        </span>
        <span className="flex flex-wrap items-center gap-x-2 text-[length:var(--fs-xs)] text-fg-muted" title={runsTooltip(task.recentRuns, now) || undefined}>
          {runs.length > 0 && (
            <span className="flex items-center gap-0.5" aria-hidden="true">
              {runs.map((run, at) => (
                <span key={at} className={`size-1.5 rounded-full ${dotColour[run.outcome]}`} title={outcomeVerbs[run.outcome]} />
              ))}
            </span>
          )}
          <span>{runsLine(task.recentRuns, now)}</span>
          {task.enabled && <span>Next {runTimeText(task.nextRunAt, now)}</span>}
        </span>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <button type="button" className="btn" title="Start this task now" aria-label={`Run ${task.name} now`} onClick={onRun}>
          <SettingsIcon name="play" size={12} />
          Run
        </button>
        <button type="button" className="btn" aria-label={`Edit ${task.name}`} onClick={onEdit}>
          <Icon name="pencil" />
          Edit
        </button>
        <Switch label={`${task.name} runs on its schedule`} on={task.enabled} onChange={onToggle} />
        <button type="button" className="btn-icon" title="Delete task" aria-label={`Delete ${task.name}`} onClick={onDelete}>
          <Icon name="trash" />
        </button>
      </div>
    </div>
  );
}

function TaskEditor({ task, settings, onSave, onCancel }: { task: ScheduledTask; settings: Settings; onSave: (task: ScheduledTask) => void; onCancel: () => void }) {
  const [draft, setDraft] = useState(task);
  const [hours, setHours] = useState(draft.schedule.type === "hourly" ? String(draft.schedule.intervalHours) : "6");
  const [find, setFind] = useState("");
  const set = (fields: Partial<ScheduledTask>) => setDraft((held) => ({ ...held, ...fields }));
  const schedule = draft.schedule;
  const ready = draft.name.trim() !== "" && draft.prompt.trim() !== "";
  const shown = settings.projects.filter((project) => project.name.toLowerCase().includes(find.trim().toLowerCase()) || project.id === draft.projectId);
  const chosen = settings.projects.find((project) => project.id === draft.projectId) ?? null;
  return (
    <div role="group" aria-label="Task editor" className="mt-3 flex flex-col gap-3 rounded-[var(--radius)] border border-border p-3">
      <label className="flex flex-col gap-1">
        <span className="font-semibold">Name</span>
        <input className={inputClass} aria-label="Name" placeholder="Weekly report" value={draft.name} onChange={(event) => set({ name: event.target.value })} />
      </label>
      <label className="flex flex-col gap-1">
        <span className="font-semibold">Prompt</span>
        <textarea className={textAreaClass} aria-label="Prompt" placeholder="The prompt the task starts with." spellCheck value={draft.prompt} onChange={(event) => set({ prompt: event.target.value })} />
      </label>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-semibold">Repeats</span>
        <select className={selectClass} aria-label="How often" value={schedule.type} onChange={(event) => set({ schedule: withRepeat(schedule, event.target.value as RepeatKind) })}>
          {repeatChoices.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
        {schedule.type === "hourly" ? (
          <>
            <span>Every</span>
            <input
              className={`${inputClass} w-16`}
              aria-label="Hours between runs"
              inputMode="numeric"
              value={hours}
              onChange={(event) => {
                setHours(event.target.value);
                set({ schedule: { type: "hourly", intervalHours: hoursFromText(event.target.value) } });
              }}
              onBlur={() => setHours(String(hoursFromText(hours)))}
            />
            <span>hours</span>
          </>
        ) : (
          <>
            <span>At</span>
            <input
              type="time"
              className={`${inputClass} w-28`}
              aria-label="Time of day"
              value={schedule.time}
              onChange={(event) => set({ schedule: { ...schedule, time: timeOrDefault(event.target.value) } })}
            />
          </>
        )}
        {schedule.type === "weekly" && (
          <>
            <span>On</span>
            {weekdays.map((day) => (
              <button
                key={day}
                type="button"
                aria-pressed={schedule.days.includes(day)}
                className={`h-7 rounded-full border px-2 text-[length:var(--fs-sm)] ${schedule.days.includes(day) ? "border-accent bg-accent-soft" : "border-border hover:bg-hover"}`}
                onClick={() => set({ schedule: { ...schedule, days: toggleDay(schedule.days, day) } })}
              >
                {dayNames[day]}
              </button>
            ))}
          </>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-semibold">Where</span>
        <span className="flex flex-col gap-1">
          {settings.projects.length > 4 && (
            <input className={`${inputClass} w-48`} aria-label="Find a project" placeholder="Find a project" value={find} onChange={(event) => setFind(event.target.value)} />
          )}
          <select className={selectClass} aria-label="Project" value={draft.projectId ?? ""} onChange={(event) => set({ projectId: event.target.value || null })}>
            <option value="">A chat in a scratch folder</option>
            {shown.map((project) => (
              <option key={project.id} value={project.id}>
                {project.name}
              </option>
            ))}
          </select>
        </span>
        <span className="font-semibold">Agent</span>
        <select className={selectClass} aria-label="Agent" value={draft.agent} onChange={(event) => set({ agent: event.target.value as AgentKind, model: null })}>
          {agentKinds.map((kind) => (
            <option key={kind} value={kind}>
              {agentLabels[kind]}
            </option>
          ))}
        </select>
        <span className="font-semibold">Access</span>
        <select className={selectClass} aria-label="Access mode" value={draft.accessMode} onChange={(event) => set({ accessMode: event.target.value as AccessMode })}>
          {accessModes.map((mode) => (
            <option key={mode.value} value={mode.value}>
              {mode.label}
            </option>
          ))}
        </select>
      </div>
      {chosen && (
        <span className="flex items-center gap-1 text-[length:var(--fs-sm)] text-fg-subtle">
          <SettingsIcon name="folder" size={12} />
          <span className="mono truncate">{chosen.path}</span>
        </span>
      )}
      <div className="flex items-center gap-2">
        <span>Enabled</span>
        <Switch label="Task is enabled" on={draft.enabled} onChange={(enabled) => set({ enabled })} />
        <span className="flex-1" />
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={!ready} title={ready ? undefined : "Add a name and a prompt"} onClick={() => onSave(draft)}>
          Save task
        </button>
      </div>
    </div>
  );
}

export function ScheduledPage({ settings }: SettingsPageProps) {
  const [tasks, setTasks] = useState<ScheduledTask[]>([]);
  const [editing, setEditing] = useState<ScheduledTask | null>(null);
  const [error, setError] = useState<string | null>(null);

  const attempt = useCallback(async (action: () => Promise<void>) => {
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);
  const refresh = useCallback(() => attempt(async () => setTasks(await commands.listScheduledTasks())), [attempt]);
  useEffect(() => void refresh(), [refresh]);

  const save = (task: ScheduledTask, close: boolean) =>
    attempt(async () => {
      const saved = await commands.saveScheduledTask(task);
      setTasks((held) => withSaved(held, saved));
      if (close) setEditing(null);
    });

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-3">
        <button type="button" className="btn" onClick={() => setEditing(newTask(settings.agents, Date.now()))}>
          <Icon name="plus" />
          New task
        </button>
        <span className="flex-1 text-[length:var(--fs-sm)] text-fg-muted">Tasks run while Quorbelin is open.</span>
        <button type="button" className="btn" onClick={() => void refresh()}>
          <SettingsIcon name="reload" size={14} />
          Refresh
        </button>
      </div>
      {tasks.map((task) => (
        <TaskCard
          key={task.id}
          task={task}
          settings={settings}
          onRun={() =>
            void attempt(async () => {
              await commands.runScheduledTask(task.id);
              setTasks(await commands.listScheduledTasks());
            })
          }
          onEdit={() => setEditing(task)}
          onToggle={() => void save({ ...task, enabled: !task.enabled }, false)}
          onDelete={() =>
            void attempt(async () => {
              await commands.removeScheduledTask(task.id);
              setTasks((held) => held.filter((other) => other.id !== task.id));
              setEditing((open) => (open?.id === task.id ? null : open));
            })
          }
        />
      ))}
      {tasks.length === 0 && editing === null && (
        <div className="flex flex-col items-center gap-1 rounded-[var(--radius)] border border-dashed border-border-strong p-6 text-center">
          <SettingsIcon name="calendar" size={20} />
          <span className="font-semibold">No scheduled tasks yet</span>
          <span className="text-[length:var(--fs-sm)] text-fg-muted">Each run opens a new task that starts with your prompt.</span>
        </div>
      )}
      {editing && <TaskEditor key={editing.id || "new"} task={editing} settings={settings} onSave={(task) => void save(task, true)} onCancel={() => setEditing(null)} />}
      <AlertLine text={error} />
    </div>
  );
}

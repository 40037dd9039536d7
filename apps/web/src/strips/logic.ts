// What the strips above the composer say and decide: the goal's state and statistics, the approval
// bar's ways of allowing and the rules they add, the question flow and the choice card's keys.

import type { Approval, Goal, Message, PermissionKind, PermissionRule, PermissionSettings, RuleScope } from "../ipc/types";

// ---- Goal ---------------------------------------------------------------------------------------

const goalLabels: Record<Goal["status"], string> = {
  active: "Pursuing goal",
  paused: "Goal paused",
  blocked: "Goal blocked",
  usageLimited: "Goal stopped at usage limit",
  budgetLimited: "Goal reached token budget",
  complete: "Goal complete",
};

export function goalStateLabel(goal: Goal, working: boolean, clearing = false): string {
  if (clearing) return "Clearing goal";
  if (goal.status === "active" && !working) return "Goal set";
  return goalLabels[goal.status];
}

export function goalResumable(goal: Goal): boolean {
  return goal.status === "paused" || goal.status === "usageLimited" || goal.status === "budgetLimited";
}

/** Token counts of the goal line: 999, 12k, 1.5m. */
export function goalTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${Math.round(n / 1000)}k`;
  return `${(Math.round(n / 100_000) / 10).toFixed(1).replace(/\.0$/u, "")}m`;
}

export function goalTime(seconds: number): string {
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** The seconds a goal has run: its own count when it has one, else the time since it started. */
export function goalElapsed(goal: Goal, now: number): number {
  return goal.timeUsedSeconds ?? Math.max(0, Math.floor((now - goal.startedAt) / 1000));
}

/** "12k / 100k tokens · 1m 15s · 2 checks", or none when there is nothing to tell. */
export function goalStats(goal: Goal, elapsedSeconds: number): string | null {
  const parts: string[] = [];
  const used = goal.tokensUsed ?? 0;
  if (used > 0) parts.push(goal.tokenBudget ? `${goalTokens(used)} / ${goalTokens(goal.tokenBudget)} tokens` : `${goalTokens(used)} tokens`);
  if (elapsedSeconds >= 60) parts.push(goalTime(elapsedSeconds));
  const checks = goal.checks ?? 0;
  if (checks > 0) parts.push(checks === 1 ? "1 check" : `${checks} checks`);
  return parts.length ? parts.join(" · ") : null;
}

// ---- Approvals ----------------------------------------------------------------------------------

export type AllowWay = "once" | "local" | "everywhere";
const allowWays: readonly AllowWay[] = ["once", "local", "everywhere"];
const allowChoiceKey = "quorbelin-allow-choice";

export function pendingApprovals(messages: readonly Message[]): Approval[] {
  return messages.flatMap((message) => message.approvals.filter((approval) => approval.status === "pending" && !approval.secret));
}

export function rememberedWay(kind: PermissionKind | undefined, storage: Pick<Storage, "getItem"> = localStorage): AllowWay {
  if (!kind) return "once";
  try {
    const stored = (JSON.parse(storage.getItem(allowChoiceKey) ?? "{}") as Record<string, unknown>)[kind];
    return allowWays.includes(stored as AllowWay) ? (stored as AllowWay) : "once";
  } catch {
    return "once";
  }
}

export function rememberWay(kind: PermissionKind | undefined, way: AllowWay, storage: Storage = localStorage): void {
  if (!kind) return;
  let held: Record<string, unknown> = {};
  try {
    held = JSON.parse(storage.getItem(allowChoiceKey) ?? "{}") as Record<string, unknown>;
  } catch {
    held = {};
  }
  try {
    storage.setItem(allowChoiceKey, JSON.stringify({ ...held, [kind]: way }));
  } catch {
    // Only the remembered choice is lost.
  }
}

/** The way the primary button allows: the remembered one, but only where there are rules to add. */
export function primaryWay(approval: Approval, remembered: AllowWay): AllowWay {
  return approval.suggestions?.length ? remembered : "once";
}

export function wayLabel(way: AllowWay, scopeName: string): string {
  return way === "once" ? "Allow once" : way === "local" ? `Always allow in ${scopeName}` : "Always allow everywhere";
}

/** The menu's second line: what the rules would allow. */
export function suggestionLine(suggestions: readonly string[]): string {
  return suggestions.map((s) => (s === "*" ? "Anything" : s === "." ? "Its own folder" : s)).join(", ");
}

export function rulesFor(approval: Approval, newId: () => string): PermissionRule[] {
  if (!approval.kind) return [];
  return (approval.suggestions ?? []).map((pattern) => ({ id: newId(), kind: approval.kind!, pattern, effect: "allow" as const }));
}

/** The permissions with one scope's rules changed; a project without rules reads as an empty set. */
function withRules(settings: PermissionSettings, scope: RuleScope, change: (rules: readonly PermissionRule[]) => PermissionRule[]): PermissionSettings {
  if (scope.type === "everywhere") return { ...settings, everywhere: { ...settings.everywhere, rules: change(settings.everywhere.rules) } };
  if (scope.type === "chats") return { ...settings, chats: { ...settings.chats, rules: change(settings.chats.rules) } };
  const projectId = scope.projectId ?? "";
  const set = settings.projects[projectId] ?? { defaults: {}, rules: [] };
  return { ...settings, projects: { ...settings.projects, [projectId]: { ...set, rules: change(set.rules) } } };
}

/** Adds rules to a scope; a rule of the same kind and pattern there is replaced, not doubled. */
export function addRules(settings: PermissionSettings, scope: RuleScope, rules: readonly PermissionRule[]): PermissionSettings {
  return withRules(settings, scope, (held) => [
    ...held.filter((rule) => !rules.some((added) => added.kind === rule.kind && added.pattern === rule.pattern)),
    ...rules,
  ]);
}

export function removeRule(settings: PermissionSettings, scope: RuleScope, ruleId: string): PermissionSettings {
  return withRules(settings, scope, (held) => held.filter((rule) => rule.id !== ruleId));
}

// ---- Questions ----------------------------------------------------------------------------------

export interface QuestionProgress {
  approvalId: string;
  answers: Record<string, string[]>;
  typing: boolean;
}

/** The first question of the entry that has no answer yet. */
export function currentQuestion(asking: Approval, progress: QuestionProgress | null) {
  const answers = progress?.approvalId === asking.id ? progress.answers : {};
  return (asking.questions ?? []).find((question) => !(question.id in answers)) ?? null;
}

/** Records an answer; `done` holds every answer once the last question got one. */
export function answerQuestion(
  asking: Approval,
  progress: QuestionProgress | null,
  text: string,
): { progress: QuestionProgress | null; done: Record<string, string[]> | null } {
  const question = currentQuestion(asking, progress);
  if (!question) return { progress, done: null };
  const answers = { ...(progress?.approvalId === asking.id ? progress.answers : {}), [question.id]: [text] };
  if ((asking.questions ?? []).every((q) => q.id in answers)) return { progress: null, done: answers };
  return { progress: { approvalId: asking.id, answers, typing: false }, done: null };
}

// ---- Choice card keys ---------------------------------------------------------------------------

export type ChoiceAction = { do: "highlight"; row: number } | { do: "pick"; row: number } | { do: "own" } | { do: "dismiss" } | null;

/** What a key does on a card of `options` options plus the own-answer row (rows count from 0). */
export function choiceKey(key: string, options: number, highlight: number | null, confirm: boolean): ChoiceAction {
  const rows = options + 1;
  const act = (row: number): ChoiceAction => (row === options ? { do: "own" } : { do: "pick", row });
  if (key === "Escape") return { do: "dismiss" };
  if (key === "ArrowDown") return { do: "highlight", row: highlight === null ? 0 : (highlight + 1) % rows };
  if (key === "ArrowUp") return { do: "highlight", row: highlight === null ? rows - 1 : (highlight - 1 + rows) % rows };
  if (key === "Enter") return highlight === null ? null : act(highlight);
  if (/^[1-9]$/u.test(key)) {
    const row = Number(key) - 1;
    if (row >= rows) return null;
    if (confirm && row !== highlight) return { do: "highlight", row };
    return act(row);
  }
  return null;
}

// ---- Background tasks and plan steps ------------------------------------------------------------

const taskKinds: Record<string, string> = {
  command: "Command",
  local_bash: "Command",
  agent: "Agent",
  local_agent: "Agent",
  local_workflow: "Workflow",
  mcp_task: "MCP",
  local_memory_import: "Memory",
};
export const taskKindLabel = (kind: string) => taskKinds[kind] ?? kind;

/** "m:ss", or "h:mm:ss" from an hour on; never negative. */
export function taskElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return hours > 0 ? `${hours}:${pad(minutes)}:${pad(total % 60)}` : `${minutes}:${pad(total % 60)}`;
}

export interface PlanStep {
  text: string;
  status: "pending" | "running" | "done" | "error";
}

export const stepSignature = (steps: readonly PlanStep[]) => steps.map((step) => `${step.status} ${step.text}`).join("\n");

/** The step the header names: the last running one, else the pending one last seen running, else the first pending. */
export function currentStep(steps: readonly PlanStep[], lastRunningText: string | null): PlanStep | null {
  const running = steps.filter((step) => step.status === "running").at(-1);
  if (running) return running;
  return steps.find((step) => step.status === "pending" && step.text === lastRunningText) ?? steps.find((step) => step.status === "pending") ?? null;
}

// The first-run setup's choices: which agents start selected, which is the default, what is stored, and
// the import totals that add up across retries.

import type { AgentKind, AgentStatus, ImportScan, ImportSource } from "../ipc/types";
import { programKinds } from "../shared/labels";

export interface Probe {
  checking: boolean;
  status: AgentStatus | null;
  failed: boolean;
}

export const connected = (probe: Probe | undefined) => !!probe?.status?.installed && !!probe.status.signedIn;

/**
 * The selection once no probe runs, in kind order: the connected agents among the current selection when
 * there is one, else among the stored agents that are connected, else all connected agents.
 */
export function settledSelection(
  probes: Record<string, Probe>,
  current: readonly AgentKind[] | null,
  stored: readonly AgentKind[],
): AgentKind[] {
  const ready = programKinds.filter((kind) => connected(probes[kind]));
  if (current) return ready.filter((kind) => current.includes(kind));
  const fromStored = ready.filter((kind) => stored.includes(kind));
  return fromStored.length ? fromStored : ready;
}

export function defaultOf(selection: readonly AgentKind[], chosen: AgentKind | null): AgentKind | null {
  return chosen !== null && selection.includes(chosen) ? chosen : (selection[0] ?? null);
}

/**
 * The `agents` to store: the selection with the default first, followed by the kinds the setup does not
 * probe (the built-in "api" agent) that were stored already, so running the setup again keeps them.
 */
export function agentsToStore(selection: readonly AgentKind[], chosen: AgentKind | null, stored: readonly AgentKind[]): AgentKind[] {
  const first = defaultOf(selection, chosen);
  const ordered = first === null ? [...selection] : [first, ...selection.filter((kind) => kind !== first)];
  const unprobed = stored.filter((kind) => !programKinds.includes(kind) && !ordered.includes(kind));
  return [...ordered, ...unprobed];
}

export function importSources(selection: readonly AgentKind[]): ImportSource[] {
  const own = selection.filter((kind): kind is "claude" | "codex" | "antigravity" => kind !== "opencode" && kind !== "api");
  return [...own, "t3", "opencode"];
}

export type ScanState = ImportScan | null | undefined;

/** Sources chosen once the scans are done: those with new conversations. */
export function initialImportChoice(sources: readonly ImportSource[], scans: Partial<Record<ImportSource, ScanState>>): ImportSource[] {
  return sources.filter((source) => (scans[source]?.new ?? 0) > 0);
}

/** The running totals of imports made while the setup is shown; a retry adds to them. */
export class ImportTotals {
  private totals: { threads: number; projectsBefore: number } | null = null;

  begin(projectCount: number): void {
    this.totals ??= { threads: 0, projectsBefore: projectCount };
  }

  add(threads: number): void {
    if (this.totals) this.totals.threads += threads;
  }

  result(projectCount: number): { threads: number; projects: number } {
    return { threads: this.totals?.threads ?? 0, projects: projectCount - (this.totals?.projectsBefore ?? projectCount) };
  }
}

export function conversationsSummary(result: { threads: number; projects: number } | null): string {
  if (!result || result.threads === 0) return "None imported";
  const count = `${result.threads.toLocaleString("en-US")} ${result.threads === 1 ? "conversation" : "conversations"}`;
  if (result.projects <= 0) return `${count} imported`;
  return `${count} imported into ${result.projects} ${result.projects === 1 ? "new project" : "new projects"}`;
}

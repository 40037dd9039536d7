// What the Usage popover shows of each agent's plan limits, as plain functions of its state: which
// agents it lists, the ring's share and colour, the time texts and the status line.

import { agentStatusText } from "../shared/format";
import type { AgentKind, AgentStatus, ProviderUsage } from "../ipc/types";

/** The agents the popover may list, in its order; only the connected ones are kept. */
export const usageKinds: readonly AgentKind[] = ["claude", "codex", "antigravity", "opencode"];

export interface UsageEntry {
  /** undefined: not detected yet; null: detection failed. */
  status: AgentStatus | null | undefined;
  usage: ProviderUsage | null;
  fetchError: string | null;
}

export const MINUTE = 60_000;

export function popoverAgents(connected: readonly AgentKind[]): AgentKind[] {
  return usageKinds.filter((kind) => connected.includes(kind));
}

/** The listed agents less those whose last detection said they are not installed. */
export function shownAgents(agents: readonly AgentKind[], entries: Partial<Record<AgentKind, UsageEntry>>): AgentKind[] {
  return agents.filter((kind) => entries[kind]?.status?.installed !== false);
}

/** The single line shown when no agent is left to show. */
export function emptyText(connected: readonly AgentKind[], modelServiceUsable: boolean): string {
  const some = popoverAgents(connected).length > 0 || (modelServiceUsable && connected.includes("api"));
  return some ? "Unable to get usage stats" : "No agents connected";
}

export function isRateLimited(usage: ProviderUsage | null | undefined, now: number): boolean {
  return usage?.retryAt != null && usage.retryAt > now;
}

export function clampPercent(percent: number): number {
  return Math.min(100, Math.max(0, percent));
}

/** The highest window percentage, or null without windows. */
export function highestPercent(usage: ProviderUsage | null | undefined): number | null {
  if (!usage || usage.windows.length === 0) return null;
  return Math.max(...usage.windows.map((window) => window.usedPercent));
}

export type RingTone = "danger" | "warning" | "accent";

export function ringTone(percent: number): RingTone {
  const share = clampPercent(percent);
  if (share >= 90) return "danger";
  if (share >= 70) return "warning";
  return "accent";
}

/** "in 2d 3h", "in 5h 7m", "in 12m": the rounded minutes from now to `resetsAt`, never below 0. */
export function resetText(resetsAt: number, now: number): string {
  const minutes = Math.max(0, Math.round((resetsAt - now) / MINUTE));
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days > 0) return `in ${days}d ${hours}h`;
  if (hours > 0) return `in ${hours}h ${minutes % 60}m`;
  return `in ${minutes}m`;
}

/** "1h 5m", "42m": the minutes until `retryAt`, rounded up and at least 1. */
export function retryText(retryAt: number, now: number): string {
  const minutes = Math.max(1, Math.ceil((retryAt - now) / MINUTE));
  return minutes >= 60 ? `${Math.floor(minutes / 60)}h ${minutes % 60}m` : `${minutes}m`;
}

/** The tab's tooltip: the label, the used share when known, and a rate limit. */
export function tabTitle(label: string, usage: ProviderUsage | null | undefined, now: number): string {
  const parts = [label];
  const highest = highestPercent(usage);
  if (highest !== null) parts.push(`${Math.round(clampPercent(highest))}% used`);
  if (isRateLimited(usage, now)) parts.push("Rate limited");
  return parts.join(" · ");
}

/** The panel's status line, or null when the windows say everything. */
export function statusLine(entry: UsageEntry | undefined): string | null {
  if (!entry) return "Loading…";
  const { status, usage } = entry;
  if (!status?.installed || !status.signedIn) return agentStatusText(status);
  if (entry.fetchError !== null) return entry.fetchError;
  if (!usage || usage.retryAt != null) return null;
  if (usage.error !== null) return usage.error;
  return usage.windows.length === 0 ? "No limits reported" : null;
}

/** The arc of a ring of radius `radius` over `percent` of its circumference, as a dash pattern. */
export function ringDash(percent: number, radius: number): { length: number; circumference: number } {
  const circumference = 2 * Math.PI * radius;
  return { length: (clampPercent(percent) / 100) * circumference, circumference };
}

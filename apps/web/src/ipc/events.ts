// Subscriptions to the window events the engine and the shell send, and the page's own notice that the
// API providers changed.

import { listen } from "../shell";
import { agentStatusCache } from "./state";
import type { AgentEventEnvelope, ProjectChanged, UpdateStatus } from "./types";

export const API_PROVIDERS_CHANGED = "quorbelin-api-providers-changed";

export function onAgentEvent(handler: (envelope: AgentEventEnvelope) => void): Promise<() => void> {
  return listen<AgentEventEnvelope>("agent-event", handler);
}

export function onProjectChanged(handler: (change: ProjectChanged) => void): Promise<() => void> {
  return listen<ProjectChanged>("project-changed", handler);
}

export function onUpdateStatus(handler: (status: UpdateStatus) => void): Promise<() => void> {
  return listen<UpdateStatus>("update-status", handler);
}

export function onApiProvidersChanged(handler: () => void): () => void {
  const listener = () => handler();
  window.addEventListener(API_PROVIDERS_CHANGED, listener);
  return () => window.removeEventListener(API_PROVIDERS_CHANGED, listener);
}

/** After a provider change: the "api" detection is stale, and every screen showing providers hears of it. */
export function notifyApiProvidersChanged(): void {
  agentStatusCache.statuses.delete("api");
  window.dispatchEvent(new Event(API_PROVIDERS_CHANGED));
}

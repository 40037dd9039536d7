// Page-lifetime caches that several screens share. They are lost on reload.

import type { AgentKind, AgentStatus, ModelOption, ProviderView } from "./types";

/**
 * The last detection answer per agent kind, the detection call in flight per kind, and per kind the
 * refresh waiting for that call to end before it starts its own.
 */
export const agentStatusCache = {
  statuses: new Map<AgentKind, AgentStatus>(),
  inFlight: new Map<AgentKind, Promise<AgentStatus>>(),
  queued: new Map<AgentKind, Promise<AgentStatus>>(),
};

export interface ProviderEntry {
  preset: string;
  name: string;
  logo: string | null;
}

/** API providers by id, as the provider commands last reported them; entries are never removed. */
export const apiProviderRegistry = new Map<string, ProviderEntry>();

export function registerProvider(view: ProviderView): void {
  apiProviderRegistry.set(view.id, { preset: view.preset, name: view.name, logo: view.logo });
}

/** The registry entry of the provider a model id names by its text before the first "/". */
export function providerOfModel(modelId: string | null | undefined): ProviderEntry | undefined {
  if (!modelId) return undefined;
  const cut = modelId.indexOf("/");
  return apiProviderRegistry.get(cut === -1 ? modelId : modelId.slice(0, cut));
}

export function providerName(modelId: string | null | undefined): string | undefined {
  return providerOfModel(modelId)?.name;
}

/**
 * The last model list per agent kind and the "list_models" call in flight per kind. Every fetch is
 * numbered per kind; a list is stored only when no later fetch has stored one already, so a slow older
 * answer cannot put back a list from before a provider change.
 */
export const modelListCache = {
  lists: new Map<AgentKind, ModelOption[]>(),
  inFlight: new Map<AgentKind, Promise<ModelOption[]>>(),
  started: new Map<AgentKind, number>(),
  stored: new Map<AgentKind, number>(),
};

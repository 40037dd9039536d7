// Model lists per agent kind, shared by every screen that offers models.

import { useEffect, useState } from "react";
import { commands } from "./commands";
import { onApiProvidersChanged } from "./events";
import { modelListCache } from "./state";
import type { AgentKind, ModelOption } from "./types";

export type ModelLists = Partial<Record<AgentKind, ModelOption[]>>;

/**
 * Fetches a kind's list and stores it unless a later fetch stored one first. Resolves to the newest list
 * known when it settles, so callers never take an older answer over a newer one.
 */
function fetchModelList(kind: AgentKind): Promise<ModelOption[]> {
  const { lists, started, stored } = modelListCache;
  const number = (started.get(kind) ?? 0) + 1;
  started.set(kind, number);
  return commands.listModels(kind).then((list) => {
    if (number > (stored.get(kind) ?? 0)) {
      lists.set(kind, list);
      stored.set(kind, number);
    }
    return lists.get(kind) ?? list;
  });
}

/** The "list_models" call in flight for the kind, or a new one that fills the cache. */
export function loadModelList(kind: AgentKind): Promise<ModelOption[]> {
  const { inFlight } = modelListCache;
  const running = inFlight.get(kind);
  if (running) return running;
  const call = fetchModelList(kind).finally(() => {
    if (inFlight.get(kind) === call) inFlight.delete(kind);
  });
  inFlight.set(kind, call);
  return call;
}

function sameList(a: ModelOption[] | undefined, b: ModelOption[]): boolean {
  return a !== undefined && (a === b || JSON.stringify(a) === JSON.stringify(b));
}

/** The model lists of the given kinds, refreshed when the window gains focus and when API providers change. */
export function useModelLists(kinds: readonly AgentKind[]): ModelLists {
  const [lists, setLists] = useState<ModelLists>(() => Object.fromEntries(modelListCache.lists));
  const key = kinds.join(",");

  useEffect(() => {
    const wanted = (key === "" ? [] : key.split(",")) as AgentKind[];
    let live = true;
    const put = (kind: AgentKind, list: ModelOption[], always: boolean) => {
      if (!live) return;
      setLists((held) => (!always && sameList(held[kind], list) ? held : { ...held, [kind]: list }));
    };

    for (const kind of wanted) {
      const cached = modelListCache.lists.get(kind);
      if (cached) setLists((held) => (held[kind] ? held : { ...held, [kind]: cached }));
      else loadModelList(kind).then((list) => put(kind, list, false), () => {});
    }

    const onFocus = () => {
      for (const kind of wanted) loadModelList(kind).then((list) => put(kind, list, true), () => {});
    };
    // A provider change re-reads "api" at once, without joining a call that may predate the change.
    const onProviders = () => {
      if (wanted.includes("api")) fetchModelList("api").then((list) => put("api", list, true), () => {});
    };
    window.addEventListener("focus", onFocus);
    const stopProviders = onApiProvidersChanged(onProviders);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      stopProviders();
    };
  }, [key]);

  return lists;
}

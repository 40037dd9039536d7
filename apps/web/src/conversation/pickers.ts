// The shown chat's agent, model, effort, compaction point, access mode and role, and picking them. A pick
// in a chat goes to the engine through the thread store; a pick made before the chat exists changes only
// the options it will be created with.

import { useCallback, useEffect, useMemo, useState } from "react";
import { modelEfforts } from "../composer/models";
import { usageTotal } from "../composer/state";
import { useModelLists } from "../ipc/models";
import type { AccessMode, AgentKind, Settings, Thread } from "../ipc/types";
import { lastCompactWindow, lastEffort, validEffort } from "../shared/remembered";
import type { NewThreadOptions, ThreadStore } from "../threads/store";

export interface PickersInput {
  thread: Thread | null;
  store: ThreadStore;
  settings: Settings;
  /** The options a new chat starts with, before any pick. */
  givenOptions: NewThreadOptions;
  attempt: (action: () => Promise<unknown>) => void;
}

export function usePickers({ thread, store, settings, givenOptions, attempt }: PickersInput) {
  const [picked, setPicked] = useState<Partial<NewThreadOptions>>({});
  const newThreadOptions = useMemo(() => ({ ...givenOptions, ...picked }), [givenOptions, picked]);
  const [modelRequest, setModelRequest] = useState(0);

  const agent = thread?.agent ?? newThreadOptions.agent;
  const model = thread ? thread.model : newThreadOptions.model;
  const effort = thread ? thread.effort : newThreadOptions.effort;
  const compactWindow = thread ? thread.compactWindow : newThreadOptions.compactWindow;
  const accessMode = thread?.accessMode ?? newThreadOptions.accessMode;
  const role = (thread ? thread.role : newThreadOptions.role) ?? null;
  const pickerKinds = useMemo(() => (settings.agents.includes(agent) ? settings.agents : [agent, ...settings.agents]), [settings.agents, agent]);
  // Once a chat has messages, its agent is fixed until its context is handed over.
  const offeredKinds = (thread?.messages.length ?? 0) === 0 || thread?.contextPending ? pickerKinds : [agent];
  const lists = useModelLists(pickerKinds);
  const levels = modelEfforts(agent, model, lists);
  const fullContext = lists[agent]?.find((option) => option.id === model)?.contextWindow ?? null;
  const fallbackWindow = (settings.tokens as unknown as Record<string, number>)[`${agent}CompactWindow`] ?? 0;
  const contextNow = useMemo(() => usageTotal(thread?.messages ?? [])?.context ?? null, [thread]);

  const pick = useCallback(
    (change: Partial<NewThreadOptions>, apply: (id: string) => Promise<void>) => {
      if (!thread) return setPicked((held) => ({ ...held, ...change }));
      attempt(() => apply(thread.id));
    },
    [thread, attempt],
  );
  const pickModel = useCallback(
    (kind: AgentKind, id: string | null) => {
      const other = kind !== agent;
      // Another agent brings its own remembered effort and compaction point.
      const nextEffort = other ? lastEffort(kind) : validEffort(kind, effort) === null && effort !== null ? null : effort;
      const nextWindow = other ? lastCompactWindow(kind) : compactWindow;
      pick({ agent: kind, model: id, effort: nextEffort, compactWindow: nextWindow }, async (threadId) => {
        await store.setModel(threadId, kind, id);
        if (nextEffort !== effort) await store.setEffort(threadId, nextEffort);
        if (nextWindow !== compactWindow) await store.setCompactWindow(threadId, nextWindow);
      });
    },
    [agent, effort, compactWindow, pick, store],
  );
  const pickEffort = useCallback((level: string | null) => pick({ effort: level }, (id) => store.setEffort(id, level)), [pick, store]);
  const pickCompactWindow = useCallback((value: number | null) => pick({ compactWindow: value }, (id) => store.setCompactWindow(id, value)), [pick, store]);
  const pickAccess = useCallback((mode: AccessMode) => pick({ accessMode: mode }, (id) => store.setAccessMode(id, mode)), [pick, store]);
  const pickRole = useCallback((next: string | null) => pick({ role: next }, (id) => store.setRole(id, next)), [pick, store]);
  // A model whose effort levels exclude the chosen effort clears it.
  useEffect(() => {
    if (levels && effort && !levels.includes(effort)) pickEffort(null);
  }, [levels?.join(","), effort]); // eslint-disable-line react-hooks/exhaustive-deps

  /** A role picked for the next chat is used by its first message only. */
  const roleUsed = useCallback(() => setPicked((held) => (held.role === undefined ? held : { ...held, role: undefined })), []);
  /** Opens the model menu, as "/model" asks. */
  const openModelPicker = useCallback(() => setModelRequest((n) => n + 1), []);

  return {
    newThreadOptions,
    agent,
    model,
    effort,
    compactWindow,
    accessMode,
    role,
    offeredKinds,
    lists,
    levels,
    fullContext,
    fallbackWindow,
    contextNow,
    modelRequest,
    pickModel,
    pickEffort,
    pickCompactWindow,
    pickAccess,
    pickRole,
    roleUsed,
    openModelPicker,
  };
}

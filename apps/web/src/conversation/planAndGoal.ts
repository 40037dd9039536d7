// The shown chat's plan and goal: the steps of the running plan, a finished plan handed on to be built
// (here or in a new chat, once whatever the clicks), and the goal's stop, resume and clear.

import { useCallback, useEffect, useRef, useState } from "react";
import { cutName } from "../composer/state";
import type { Message, Thread } from "../ipc/types";
import { errorText } from "../shared/format";
import { usePlanSteps } from "../strips/Strips";
import type { ThreadStore } from "../threads/store";
import { planTitle } from "../transcript/plan";
import type { Sending } from "./sending";

export function planText(message: Message | undefined): string | null {
  const parts = message?.parts.filter((part) => part.type === "plan") ?? [];
  const last = parts[parts.length - 1] as { text?: string } | undefined;
  return last?.text ?? null;
}

// The plan card's title is the one the "Plan ready" bar and the new task's name use.
export { planTitle };

export interface PlanAndGoalInput {
  thread: Thread | null;
  working: boolean;
  /** A question waits for the person: no plan is offered meanwhile. */
  asking: boolean;
  store: ThreadStore;
  dispatch: Sending["dispatch"];
  setError: (key: string, error: string | null) => void;
}

export function usePlanAndGoal({ thread, working, asking, store, dispatch, setError }: PlanAndGoalInput) {
  const implementing = useRef(new Set<string>());
  const [goalStop, setGoalStop] = useState<{ key: string; error: string | null } | null>(null);

  const messages = thread?.messages ?? [];
  const last = messages[messages.length - 1];
  const planSteps = usePlanSteps(last, working);
  const plan = thread?.planMode && !working && !asking && last?.role === "assistant" ? planText(last) : null;

  const implement = useCallback(
    async (inNewThread: boolean) => {
      // A ref, not state: two clicks in one frame both see the state as it was before either.
      if (!thread || plan === null || implementing.current.has(thread.id)) return;
      const id = thread.id;
      implementing.current.add(id);
      const text = `PLEASE IMPLEMENT THIS PLAN:\n${plan.trim()}`;
      setError(id, null);
      try {
        if (inNewThread) {
          await store.startThread(
            thread.projectId,
            { agent: thread.agent, model: thread.model, accessMode: thread.accessMode, effort: thread.effort, compactWindow: thread.compactWindow },
            cutName(`Implement ${planTitle(plan)}`, 60),
            text,
          );
        } else {
          await store.setPlanMode(id, false);
          // Named explicitly: the person may have opened another chat while plan mode was turned off.
          await dispatch(text, [], false, false, null, id);
        }
      } catch (failure) {
        setError(id, errorText(failure));
      } finally {
        implementing.current.delete(id);
      }
    },
    [thread, plan, store, dispatch, setError],
  );

  const goal = thread?.goal ?? null;
  const goalKey = thread?.goal ? `${thread.id}:${thread.goal.startedAt}` : null;
  const clearGoal = useCallback(() => {
    if (!thread?.goal || !goalKey) return;
    const key = goalKey;
    setGoalStop({ key, error: null });
    store.stopGoal(thread.id).catch((failure: unknown) => setGoalStop({ key, error: errorText(failure) }));
  }, [thread, goalKey, store]);
  // The clearing ends with the turn; a failure stays until another goal starts.
  useEffect(() => {
    if (!working) setGoalStop((held) => (held && !held.error ? null : held));
  }, [working]);
  useEffect(() => {
    setGoalStop((held) => (held && held.key !== goalKey ? null : held));
  }, [goalKey]);
  const resumeGoal = useCallback(() => void dispatch(thread?.agent === "codex" ? "/goal resume" : "Continue the goal.", [], false, false, null), [thread?.agent, dispatch]);

  return {
    planSteps,
    plan,
    implement,
    goal,
    clearing: !!goalStop && goalStop.key === goalKey && !goalStop.error,
    clearError: goalStop && goalStop.key === goalKey ? goalStop.error : null,
    clearGoal,
    resumeGoal,
  };
}

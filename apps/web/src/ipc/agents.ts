// The person's custom agents, watched once for the whole page and shared by every screen.

import { useSyncExternalStore } from "react";
import { commands } from "./commands";
import type { AgentsView } from "./types";

type Listener = () => void;

let view: AgentsView = { dir: "", agents: [] };
const listeners = new Set<Listener>();
let started = false;

function replace(next: AgentsView): void {
  view = next;
  for (const listener of [...listeners]) listener();
}

function startWatch(): void {
  started = true;
  // The channel and the command's answer are not ordered: once the channel has spoken, its message is
  // newer than the list the command read, so the answer is dropped.
  let streamed = false;
  commands
    .watchAgents((message) => {
      streamed = true;
      replace(message);
    })
    .then(
      (answer) => {
        if (!streamed) replace(answer);
      },
      () => {
        started = false;
      },
    );
}

export const customAgentsStore = {
  get view(): AgentsView {
    return view;
  },
  get started(): boolean {
    return started;
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    if (!started) startWatch();
    return () => {
      listeners.delete(listener);
    };
  },
};

export function useCustomAgents(): AgentsView {
  return useSyncExternalStore(customAgentsStore.subscribe, () => view);
}

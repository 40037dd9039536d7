// The MCP Servers page's data: Quorbelin's servers, the agent programs' servers and the tool budget,
// read together, merged into cards, read again every second while a server starts or lists its tools,
// and read again after every action.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import { errorText } from "../shared/format";
import { keepUnchanged, mergeCards, needsPolling, type McpCard } from "./mcp";

/** How long the page waits before reading the lists again while something is on its way. */
export const POLL_MS = 1_000;

export interface McpServersState {
  cards: McpCard[];
  budget: number;
  /** The lists were read at least once. */
  loaded: boolean;
  /** Why the first read failed; the page offers "Retry". */
  loadError: string | null;
  /** The last action's failure. */
  error: string | null;
  setError: (error: string | null) => void;
  reload: () => Promise<void>;
  /** Runs an action: clears the error, shows its failure, then reads the lists again. True when it worked. */
  act: (run: () => Promise<unknown>) => Promise<boolean>;
}

export function useMcpServers(): McpServersState {
  const [cards, setCards] = useState<McpCard[]>([]);
  const [budget, setBudget] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  const latest = useRef(0);
  const everLoaded = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const reload = useCallback(async (): Promise<void> => {
    const read = ++latest.current;
    clearTimeout(timer.current);
    try {
      const [own, groups, toolBudget] = await Promise.all([commands.listMcpServers(), commands.listCliMcpServers(), commands.mcpToolBudget()]);
      // Only the last read started counts: an earlier one may answer after it.
      if (!live.current || read !== latest.current) return;
      setCards((before) => keepUnchanged(before, mergeCards(own, groups)));
      setBudget(toolBudget);
      setLoaded(true);
      everLoaded.current = true;
      setLoadError(null);
      if (needsPolling(own, groups)) timer.current = setTimeout(() => void reload(), POLL_MS);
    } catch (failure) {
      if (!live.current || read !== latest.current) return;
      // Once the page shows the lists, a failed read again is told under them and the cards stay.
      if (everLoaded.current) setError(errorText(failure));
      else setLoadError(errorText(failure));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
      clearTimeout(timer.current);
    };
  }, [reload]);

  const act = useCallback(
    async (run: () => Promise<unknown>): Promise<boolean> => {
      setError(null);
      let worked = true;
      try {
        await run();
      } catch (failure) {
        worked = false;
        if (live.current) setError(errorText(failure));
      }
      if (live.current) await reload();
      return worked;
    },
    [reload],
  );

  return { cards, budget, loaded, loadError, error, setError, reload, act };
}

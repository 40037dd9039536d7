// The current project's git state: its branch and changed files, refreshed when the project changes and
// whenever the engine reports a change in it.

import { useEffect, useState } from "react";
import { commands, onProjectChanged } from "../ipc";
import type { FileChange } from "../ipc/types";
import { errorText } from "../shared/format";

export interface GitState {
  projectId: string | null;
  root: string | null;
  branch: string | null;
  changes: FileChange[];
}

const empty: FileChange[] = [];

export function useProjectGit(projectId: string | null, root: string | null, onError: (text: string) => void) {
  const [state, setState] = useState<GitState>({ projectId: null, root: null, branch: null, changes: empty });

  const refreshGit = async () => {
    if (!projectId) return;
    const [branch, changes] = await Promise.all([
      commands.gitBranch(projectId).catch(() => null),
      commands.gitChanges(projectId).catch(() => empty),
    ]);
    setState({ projectId, root, branch, changes });
  };

  useEffect(() => {
    if (!projectId) return;
    let live = true;
    void refreshGit();
    commands.watchProject(projectId).catch((error: unknown) => {
      if (live) onError(errorText(error));
    });
    const stop = onProjectChanged((change) => {
      if (!live || change.projectId !== projectId || !change.changes) return;
      setState({ projectId, root, branch: change.branch, changes: change.changes });
    });
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten());
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, root]);

  // A state of another project or root counts as empty.
  const current = state.projectId === projectId && state.root === root;
  return { branch: current ? state.branch : null, changes: current ? state.changes : empty, refreshGit };
}

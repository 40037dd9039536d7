// What the shown chat needs to know of its project's folder: whether it is missing, and its files (for
// mentions typed or restored as text). An answer counts only for the project and folder it was asked for.

import { useEffect, useState } from "react";
import { commands } from "../ipc";
import type { Project } from "../ipc/types";

export function useProjectFolder(project: Project | null): { missingFolder: string | null; files: readonly string[] } {
  const path = project?.path ?? null;
  const projectId = project?.id ?? null;

  // The folder counts as missing only when the engine says so for the current path.
  const [missingFolder, setMissingFolder] = useState<string | null>(null);
  useEffect(() => {
    setMissingFolder(null);
    if (!path) return;
    let live = true;
    commands
      .isFolder(path)
      .then((exists) => live && setMissingFolder(exists ? null : path))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path]);

  const [files, setFiles] = useState<readonly string[]>([]);
  useEffect(() => {
    setFiles([]);
    if (!projectId) return;
    let live = true;
    commands
      .listFiles(projectId)
      .then((list) => live && setFiles(list))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [projectId, path]);

  return { missingFolder, files };
}

// What the file panel shows of its file: the content, the diff and the media kind, each held with the key
// (project and path) it was loaded for, so that a value of another file never shows as this one's. They
// load again when the file or the reply's turn changes, when the project reports a change to the file or
// to git's own folder, and when the reply stops streaming.

import { useEffect, useRef, useState } from "react";
import { commands, onProjectChanged } from "../ipc";
import type { FileMedia, Message } from "../ipc/types";
import { errorText } from "../shared/format";
import { fileMediaOf } from "./media";

export type Loaded = { key: string; value: string; error?: undefined } | { key: string; value?: undefined; error: string };

export interface FileData {
  /** The held content or diff when it belongs to the current key; undefined while not loaded. */
  content: Loaded | undefined;
  diff: Loaded | undefined;
  media: FileMedia | null;
  /** Whether the diff is the one of the reply's turn. */
  turnDiff: boolean;
  reload: () => void;
}

export function fileKey(projectId: string, path: string): string {
  return `${projectId}\0${path}`;
}

export function useFileData(projectId: string, path: string | null, message: Message | null): FileData {
  const key = path === null ? null : fileKey(projectId, path);
  const [reloads, setReloads] = useState(0);
  const [content, setContent] = useState<Loaded>();
  const [diff, setDiff] = useState<Loaded>();
  const [media, setMedia] = useState<{ key: string; media: FileMedia | null }>();
  const turn = message?.turn && path !== null && message.files.includes(path) ? message.turn : null;
  const turnKey = turn ? `${turn.before}\0${turn.after}` : "";

  useEffect(() => {
    if (path === null || key === null) return;
    let live = true;
    const hold = (set: (loaded: Loaded) => void) => [
      (value: string) => live && set({ key, value }),
      (failure: unknown) => live && set({ key, error: errorText(failure) }),
    ] as const;
    void commands.readFile(projectId, path).then(...hold(setContent));
    const diffCall = turn ? commands.turnFileDiff(projectId, turn, path) : commands.gitFileDiff(projectId, path);
    void diffCall.then(...hold(setDiff));
    return () => {
      live = false;
    };
    // The turn is read through its key: a new message object with the same turn loads nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reloads, turnKey]);

  useEffect(() => {
    if (path === null || key === null) return;
    let live = true;
    void fileMediaOf(projectId, path).then((found) => live && setMedia({ key, media: found }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reloads]);

  useEffect(() => {
    if (path === null) return;
    let live = true;
    const stop = onProjectChanged((change) => {
      if (!live || change.projectId !== projectId) return;
      if (change.paths.some((changed) => changed === path || changed.startsWith(".git/"))) setReloads((count) => count + 1);
    });
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten());
    };
  }, [projectId, path]);

  // The reply's last edits land when it stops streaming.
  const status = message?.status;
  const lastStatus = useRef(status);
  useEffect(() => {
    if (lastStatus.current === "streaming" && status !== "streaming") setReloads((count) => count + 1);
    lastStatus.current = status;
  }, [status]);

  const reloadRef = useRef(() => setReloads((count) => count + 1));
  return {
    content: content && content.key === key ? content : undefined,
    diff: diff && diff.key === key ? diff : undefined,
    media: media && media.key === key ? media.media : null,
    turnDiff: turn !== null,
    reload: reloadRef.current,
  };
}

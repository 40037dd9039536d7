// The reply files list worked out from what the engine knows of a reply's files: the pictures and other
// files that are not text, which of them are gone, and how many are left over for the changes view.

import { commands } from "../ipc";
import type { FileMedia } from "../ipc/types";
import type { ChangeLike, ReplyFileFacts } from "./fileFacts";

/** Up to this many files are listed; with more, one fewer and a row with the rest's count. */
export const LIST_ROWS = 4;

export interface ReplyFileRow {
  path: string;
  absolute: string;
  name: string;
  /** The extension in lower case, "" when the name has none. */
  extension: string;
  size: number;
  image: boolean;
  deleted: boolean;
}

export interface ReplyFilesModel {
  rows: ReplyFileRow[];
  /** Files beyond the listed rows. */
  more: number;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
}

/** The list, or null when the reply has no project or produced no file that is not text. */
export function replyFilesList(projectId: string | null, changes: readonly ChangeLike[], facts: ReplyFileFacts): ReplyFilesModel | null {
  if (projectId === null || !facts.media) return null;
  const files = facts.media.filter((media: FileMedia) => media.kind !== "text");
  if (files.length === 0) return null;
  const deletedChange = new Set(changes.filter((change) => change.status === "deleted").map((change) => change.path));
  const deletedInTurn = new Set((facts.turnFiles ?? []).filter((file) => file.state === "deleted").map((file) => file.path));
  const shown = files.length > LIST_ROWS ? files.slice(0, LIST_ROWS - 1) : files;
  return {
    rows: shown.map((media) => {
      const name = media.path.slice(media.path.lastIndexOf("/") + 1);
      return {
        path: media.path,
        absolute: media.absolute,
        name,
        extension: extensionOf(name),
        size: media.size,
        image: media.kind === "image",
        deleted: deletedInTurn.has(media.path) || deletedChange.has(media.path) || facts.missing.has(media.path),
      };
    }),
    more: files.length - shown.length,
  };
}

/** Opens a file of the project in the desktop's application for it; a failure is left unsaid. */
export function openInItsApp(projectId: string, path: string): void {
  void commands.openFile(projectId, path).catch(() => {});
}

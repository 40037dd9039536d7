// Files and pictures brought into the composer: by path (the attach button, files dragged from the
// desktop), and by pasting. Dropped and pasted files are written into the text where the composer can
// take them, else added to the draft's attachments. A long pasted text is attached as a file.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { DropSlot, Inserter, InsertItem } from "../composer/insertion";
import { mentionLabel, pasteAsFileAt, type Draft } from "../composer/state";
import type { Attachment } from "../ipc/types";
import { onDragDrop } from "../shell";
import { errorText } from "../shared/format";
import type { DraftStore } from "./drafts";

/** An attachment as the composer writes it into the text: a picture inline, a file by its mention label. */
export function asMention(attachment: Attachment, projectPath: string | null): InsertItem {
  if (attachment.kind === "image") return { id: attachment.path, label: attachment.name, image: true };
  const label = mentionLabel(attachment, projectPath);
  return { id: label, label, image: false };
}

/** The local paths of a pasted "file://" list; none when any line is something else. */
export function pastedFilePaths(text: string): string[] {
  const lines = text.split(/\r?\n/u).filter((line) => line.trim() !== "" && !line.startsWith("#"));
  if (lines.length === 0 || !lines.every((line) => line.startsWith("file://"))) return [];
  return lines.flatMap((line) => {
    try {
      return [decodeURIComponent(new URL(line.trim()).pathname).replace(/^\/([A-Za-z]:)/u, "$1")];
    } catch {
      return [];
    }
  });
}

export interface AttachingInput {
  chatKey: string;
  drafts: DraftStore;
  projectPath: string | null;
  /** Changes what the composer shows (the draft, or the queued message being edited). */
  setShown: (change: (draft: Draft) => Draft) => void;
  setError: (key: string, error: string | null) => void;
  /** The area that takes dropped files. */
  view: RefObject<HTMLElement | null>;
  dropSlot: DropSlot;
}

export function useAttaching({ chatKey, drafts, projectPath, setShown, setError, view, dropSlot }: AttachingInput) {
  const attachPaths = useCallback(
    async (paths: string[], insert: Inserter | null) => {
      const key = chatKey;
      try {
        const attachments = await drafts.attachmentsFor(paths);
        if (key !== chatKey) return;
        if (insert) {
          drafts.mention(attachments);
          insert(attachments.map((attachment) => asMention(attachment, projectPath)));
        } else setShown((draft) => ({ ...draft, attachments: [...draft.attachments, ...attachments.filter((a) => !draft.attachments.some((held) => held.path === a.path))] }));
      } catch (failure) {
        setError(key, errorText(failure));
      }
    },
    [chatKey, drafts, projectPath, setShown, setError],
  );

  const onPaste = useCallback(
    (event: React.ClipboardEvent) => {
      const data = event.clipboardData;
      const files = Array.from(data.files);
      const plain = data.getData("text/plain");
      const pastedPaths = pastedFilePaths(data.getData("text/uri-list") || plain);
      const key = chatKey;
      const fail = (failure: unknown) => setError(key, errorText(failure));
      if (files.length || pastedPaths.length || plain === "") {
        event.preventDefault();
        event.stopPropagation();
        void (async () => {
          const clipboardFiles = await drafts.clipboardFiles();
          const paths = clipboardFiles.length ? clipboardFiles : pastedPaths;
          if (paths.length) return attachPaths(paths, null);
          const images = await drafts.pastedImages(files);
          if (!images.length) return;
          const insert = dropSlot.current?.(null);
          if (insert) insert(images.map((image) => asMention(image, projectPath)));
          else drafts.change(key, (draft) => ({ ...draft, attachments: [...draft.attachments, ...images] }));
        })().catch(fail);
        return;
      }
      const inEditor = (event.target as HTMLElement).closest?.(".composer-editor");
      if (inEditor && plain.trim().length >= pasteAsFileAt) {
        event.preventDefault();
        event.stopPropagation();
        drafts.attachPastedText(key, plain).catch(fail);
      }
    },
    [chatKey, drafts, attachPaths, setError, projectPath, dropSlot],
  );

  // Files dragged from the desktop over the view.
  const [dropping, setDropping] = useState(false);
  const attachRef = useRef(attachPaths);
  attachRef.current = attachPaths;
  useEffect(() => {
    const inside = (position: { x: number; y: number }) => {
      const rect = view.current?.getBoundingClientRect();
      const x = position.x / devicePixelRatio;
      const y = position.y / devicePixelRatio;
      return !!rect && x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
    };
    const stopListening = onDragDrop((event) => {
      if (event.type === "leave") return setDropping(false);
      if (event.type === "drop") {
        setDropping(false);
        // Where the files were dropped over the composer, else at its cursor.
        const at = { x: event.position.x / devicePixelRatio, y: event.position.y / devicePixelRatio };
        if (inside(event.position)) void attachRef.current(event.paths, dropSlot.current?.(at) ?? dropSlot.current?.(null) ?? null);
        return;
      }
      setDropping(inside(event.position));
    });
    return () => void stopListening.then((unlisten) => unlisten());
  }, [view, dropSlot]);

  return { attachPaths, onPaste, dropping };
}

// The composer drafts of every chat, kept while the person moves between chats: the text is kept in
// browser storage across restarts, the attachments for this run. Storage is written once typing pauses
// (and when the page goes away), not on every keystroke. The attachments the person mentions by name
// ("@src/main.rs") are pooled here too, so that a sent text takes the files it names along.

import { useSyncExternalStore } from "react";
import { commands } from "../ipc";
import type { Attachment } from "../ipc/types";
import { attachmentsToSend, loadDrafts, saveDrafts, type Draft } from "../composer/state";

export const emptyDraft: Draft = { text: "", attachments: [] };

/** How long typing must pause before the drafts are written to storage. */
export const saveDraftsAfterMs = 400;

type Listener = () => void;

export class DraftStore {
  private drafts: Readonly<Record<string, Draft>>;
  private readonly mentioned: Attachment[] = [];
  private readonly listeners = new Set<Listener>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly storage: Pick<Storage, "getItem" | "setItem"> = localStorage) {
    this.drafts = Object.fromEntries(Object.entries(loadDrafts(storage)).map(([key, text]) => [key, { text, attachments: [] }]));
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A chat's draft ("new" for the chat not created yet); the same record until it changes. */
  get(key: string): Draft {
    return this.drafts[key] ?? emptyDraft;
  }

  /** Changes one chat's draft, built on its latest value. */
  change(key: string, change: (draft: Draft) => Draft): void {
    this.drafts = { ...this.drafts, [key]: change(this.get(key)) };
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.save(), saveDraftsAfterMs);
    for (const listener of [...this.listeners]) listener();
  }

  /** Writes the texts to storage now. */
  save(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    saveDrafts(
      Object.fromEntries(Object.entries(this.drafts).map(([key, draft]) => [key, draft.text])),
      this.storage,
    );
  }

  /** Saves when the page goes away; the returned function stops that and saves once more. */
  listen(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
    const save = () => this.save();
    target.addEventListener("pagehide", save);
    return () => {
      target.removeEventListener("pagehide", save);
      this.save();
    };
  }

  // Attachments --------------------------------------------------------------------------------------

  /** The attachments a text sends: the given ones, the mentioned files it names, its inline pictures. */
  attachmentsToSend(text: string, given: readonly Attachment[], projectPath: string | null): Attachment[] {
    return attachmentsToSend(text, given, this.mentioned, projectPath);
  }

  /** The attachments for dropped or pasted paths. */
  attachmentsFor(paths: readonly string[]): Promise<Attachment[]> {
    return Promise.all(paths.map((path) => commands.attachmentForPath(path)));
  }

  /** Files written into the text as mentions: a text that names one later sends it along. */
  mention(attachments: readonly Attachment[]): void {
    for (const attachment of attachments)
      if (attachment.kind !== "image" && !this.mentioned.some((held) => held.path === attachment.path)) this.mentioned.push(attachment);
  }

  /** The files the system clipboard holds as a file list; none when it holds none or cannot be read. */
  clipboardFiles(): Promise<string[]> {
    return commands.clipboardFiles().catch(() => [] as string[]);
  }

  /**
   * Pasted pictures saved as files: the given image files, or the clipboard's own picture when the paste
   * carried no image file.
   */
  async pastedImages(files: readonly File[]): Promise<Attachment[]> {
    const images: Attachment[] = [];
    const pictures = files.filter((file) => file.type.startsWith("image/"));
    for (const file of pictures) {
      const bytes = new Uint8Array(await file.arrayBuffer());
      let binary = "";
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      images.push(await commands.savePastedImage(file.type, btoa(binary), file.name || null));
    }
    if (!pictures.length) {
      const pasted = await commands.pasteClipboardImage();
      if (pasted) images.push(pasted);
    }
    return images;
  }

  /** A long pasted text saved as a file and attached to the chat's draft. */
  async attachPastedText(key: string, text: string): Promise<void> {
    const attachment = await commands.savePastedText(text);
    this.change(key, (draft) => ({ ...draft, attachments: [...draft.attachments, attachment] }));
  }
}

/** One chat's draft, redrawn when it changes. */
export function useDraft(store: DraftStore, key: string): Draft {
  return useSyncExternalStore(store.subscribe, () => store.get(key));
}

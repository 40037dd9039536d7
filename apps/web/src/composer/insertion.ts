// Putting things into the composer from outside: files dropped or pasted become mentions (pictures
// inline pictures) where they were dropped or at the cursor, and quoted transcript lines are added
// below the draft.

import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { useEffect } from "react";

export interface InsertItem {
  id: string;
  label: string;
  /** A picture, inserted as an inline picture rather than a file mention. */
  image: boolean;
}

export type Inserter = (items: readonly InsertItem[]) => void;
export type DropSlot = { current: ((point: { x: number; y: number } | null) => Inserter | null) | null };
export type QuoteSlot = { current: ((lines: readonly string[]) => void) | null };

/** The mentions for `items` at `pos` (or the nearest text position before it), a space after each. */
export function insertItems(editor: Editor, pos: number, items: readonly InsertItem[]): void {
  if (!items.length) return;
  const { doc } = editor.state;
  const at = TextSelection.near(doc.resolve(Math.min(Math.max(pos, 0), doc.content.size)), -1).from;
  const $at = doc.resolve(at);
  const before = $at.parentOffset === 0 ? "" : doc.textBetween(at - 1, at, undefined, "\uFFFC");
  const content: object[] = before === "" || /\s/u.test(before) ? [] : [{ type: "text", text: " " }];
  for (const item of items)
    content.push({ type: item.image ? "inlineImage" : "mention", attrs: { id: item.id, label: item.label } }, { type: "text", text: " " });
  editor.chain().insertContentAt(at, content).focus().run();
}

/** Fills the drop and quote slots while the editor lives. */
export function useComposerInsertion(editor: Editor | null, container: React.RefObject<HTMLElement | null>, dropSlot?: DropSlot, quoteSlot?: QuoteSlot): void {
  useEffect(() => {
    if (!editor || !dropSlot) return;
    dropSlot.current = (point) => {
      const box = container.current;
      if (!box || editor.isDestroyed || !editor.isEditable) return null;
      let pos: number | undefined;
      if (point) {
        const rect = box.getBoundingClientRect();
        if (point.x < rect.left || point.x > rect.right || point.y < rect.top || point.y > rect.bottom) return null;
        pos = editor.view.posAtCoords({ left: point.x, top: point.y })?.pos;
      }
      const at = pos ?? editor.state.selection.to;
      return (items) => insertItems(editor, at, items);
    };
    return () => {
      dropSlot.current = null;
    };
  }, [editor, container, dropSlot]);

  useEffect(() => {
    if (!editor || !quoteSlot) return;
    quoteSlot.current = (lines) => {
      if (editor.isDestroyed || !editor.isEditable) return;
      const paragraphs = [...lines, ""].map((line) => ({ type: "paragraph", content: line ? [{ type: "text", text: line }] : [] }));
      if (editor.isEmpty) editor.chain().setContent({ type: "doc", content: paragraphs }).focus("end").run();
      else editor.chain().insertContentAt(editor.state.doc.content.size, paragraphs).focus("end").run();
    };
    return () => {
      quoteSlot.current = null;
    };
  }, [editor, quoteSlot]);
}

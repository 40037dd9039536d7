// Lists in the composer: a line break inside a list item starts the next item, and an empty item
// leaves the list, as in any editor; plain Enter sends the message, so this runs on Shift+Enter.

import type { Editor } from "@tiptap/core";

const itemTypes = new Set(["listItem", "taskItem"]);

/**
 * Continues the list the cursor is in: an empty item is lifted out of the list, any other item is
 * split (a new task item starts unchecked). False outside lists, leaving the key to the editor.
 */
export function continueList(editor: Editor): boolean {
  const { $from, empty } = editor.state.selection;
  for (let depth = $from.depth; depth > 0; depth--) {
    const item = $from.node(depth);
    if (!itemTypes.has(item.type.name)) continue;
    const blank = empty && item.childCount === 1 && item.firstChild!.content.size === 0;
    const name = item.type.name;
    return blank ? editor.commands.liftListItem(name) : editor.commands.splitListItem(name);
  }
  return false;
}

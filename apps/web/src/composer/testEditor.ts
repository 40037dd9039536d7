import { Editor } from "@tiptap/core";
import { afterEach } from "vitest";
import { composerExtensions } from "./extensions";

// Editors made by a test are destroyed after it: a live editor's DOM observer
// flushes on a timer, and a flush that lands after the test file's DOM is torn
// down throws outside any test and fails the whole run.
const live: Editor[] = [];
afterEach(() => {
  for (const made of live.splice(0)) made.destroy();
});

// The editor as the composer sets it up, without the page around it.
export function composerEditor(markdown = ""): Editor {
  const made = new Editor({ extensions: composerExtensions() });
  (made.markdown as unknown as { encodeTextForMarkdown: (text: string) => string }).encodeTextForMarkdown = (text) => text;
  if (markdown) made.commands.setContent(markdown, { contentType: "markdown" });
  live.push(made);
  return made;
}

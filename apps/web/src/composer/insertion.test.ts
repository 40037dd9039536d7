import { describe, expect, it } from "vitest";
import { insertItems } from "./insertion";
import { composerEditor } from "./testEditor";

describe("inserting dropped files", () => {
  const file = { id: "src/a.ts", label: "src/a.ts", image: false };
  const picture = { id: "/tmp/shot.png", label: "shot.png", image: true };

  it.each([
    ["after a word, with a space first", "first", 6, [file], "first @src/a.ts "],
    ["after a space, without another", "first second", 7, [file, picture], "first @src/a.ts ![shot.png](</tmp/shot.png>) second"],
    ["at the start of the text", "later", 1, [file], "@src/a.ts later"],
    ["past the end, at the last text position", "end", 999, [file], "end @src/a.ts "],
    ["nothing for an empty list", "same", 3, [], "same"],
  ])("%s", (_, markdown, pos, items, expected) => {
    const editor = composerEditor(markdown);
    insertItems(editor, pos, items);
    expect(editor.getMarkdown()).toBe(expected);
  });
});

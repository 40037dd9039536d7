import { describe, expect, it } from "vitest";
import { TextSelection } from "@tiptap/pm/state";
import { continueList } from "./lists";
import { composerEditor } from "./testEditor";

/** An editor holding `markdown` with the cursor at the end of the text `after`. */
function at(markdown: string, after: string) {
  const editor = composerEditor(markdown);
  let cursor = -1;
  editor.state.doc.descendants((node, pos) => {
    if (cursor < 0 && node.isText && node.text!.includes(after)) cursor = pos + node.text!.indexOf(after) + after.length;
  });
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, cursor)));
  return editor;
}

describe("task lists and tables in the composer", () => {
  it.each([
    "- [ ] write the test\n- [x] run it",
    "- [ ] outer\n  - [x] inner",
    "1. first\n2. second",
  ])("reads and writes %j unchanged", (markdown) => {
    expect(composerEditor(markdown).getMarkdown()).toBe(markdown);
  });

  it("writes a table with its columns lined up, and reads that back unchanged", () => {
    const aligned = "| file | lines |\n| ---- | ----- |\n| a.ts | 12    |";
    expect(composerEditor("| file | lines |\n| --- | --- |\n| a.ts | 12 |").getMarkdown().trim()).toBe(aligned);
    expect(composerEditor(aligned).getMarkdown().trim()).toBe(aligned);
  });

  it("reads task items and table cells as their own nodes", () => {
    const editor = composerEditor("- [x] done\n\n| a | b |\n| --- | --- |\n| 1 | 2 |");
    const types: string[] = [];
    editor.state.doc.descendants((node) => void types.push(node.type.name));
    expect(types).toEqual(expect.arrayContaining(["taskList", "taskItem", "table", "tableHeader", "tableCell"]));
    expect(editor.state.doc.firstChild!.firstChild!.attrs.checked).toBe(true);
  });
});

describe("continueList", () => {
  it.each([
    ["splits a bullet item", "- one\n- two", "one", (e: ReturnType<typeof at>) => e.commands.insertContent("half"), "- one\n- half\n- two"],
    ["starts an unchecked item after a checked one", "- [x] done", "done", (e: ReturnType<typeof at>) => e.commands.insertContent("next"), "- [x] done\n- [ ] next"],
    ["splits an item in the middle of its text", "1. abcd", "ab", () => true, "1. ab\n2. cd"],
  ])("%s", (_, markdown, after, then, expected) => {
    const editor = at(markdown, after);
    expect(continueList(editor)).toBe(true);
    then(editor);
    expect(editor.getMarkdown()).toBe(expected);
  });

  it("lifts an empty item out of the list and does nothing outside lists", () => {
    const editor = at("- one", "one");
    continueList(editor);
    expect(editor.state.selection.$from.parent.type.name).toBe("paragraph");
    expect(continueList(editor)).toBe(true);
    editor.commands.insertContent("after");
    expect(editor.getMarkdown()).toBe("- one\n\nafter");
    expect(continueList(editor)).toBe(false);
  });
});

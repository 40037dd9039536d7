import type { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { undoDepth } from "@tiptap/pm/history";
import { markerActive, restoreChips, toggleMarker } from "./chips";
import { resetSigils, setSigil } from "./sigils";
import { composerEditor } from "./testEditor";
import { inlineImageMarkdown } from "./state";

const editor = () => composerEditor();

describe("the composer's Markdown", () => {
  it("writes typed text as typed: no entities, no backslashes", () => {
    const e = editor();
    e.commands.insertContent([{ type: "text", text: "1 < 2 and [x] *c* <d> a_b" }]);
    expect(e.getMarkdown()).toBe("1 < 2 and [x] *c* <d> a_b");
  });

  it.each(["/tmp/shot.png", "/tmp/a<b>.png", "/tmp/line\nbreak.png", "/tmp/[x] 100%.png"])("reads an inline picture at %j back as the same picture", (path) => {
    const e = editor();
    const markdown = `see ${inlineImageMarkdown("shot", path)} here`;
    e.commands.setContent(markdown, { contentType: "markdown" });
    expect(e.getMarkdown()).toBe(markdown);
    let id = "";
    e.state.doc.descendants((node) => {
      if (node.type.name === "inlineImage") id = node.attrs.id as string;
    });
    expect(id).toBe(path);
  });

  it("keeps a picture that is not a local path as its Markdown text", () => {
    const e = editor();
    e.commands.setContent("![logo](https://example.com/x.png)", { contentType: "markdown" });
    expect(e.getMarkdown()).toBe("![logo](https://example.com/x.png)");
  });
});

describe("restoring chips in a draft set from outside", () => {
  const checks = {
    isCommand: (name: string) => name === "review",
    isSkill: (name: string) => name === "deploy",
    isAgent: (name: string) => name === "helper",
    isFile: (path: string) => path === "src/a.rs" || path === "src/",
  };
  const chipsOf = (e: Editor) => {
    const out: string[] = [];
    e.state.doc.descendants((node) => {
      if (node.isAtom && node.isInline && !node.isText) out.push(`${node.type.name}:${(node.attrs.name ?? node.attrs.id ?? "") as string}`);
    });
    return out;
  };
  afterEach(() => resetSigils());

  it.each([
    ["/goal ship it", ["goalCommand:"]],
    ["/review now", ["slashCommand:review"]],
    ["/unknown now", []],
    ["ship /goal and /review", []],
    ["use $deploy &helper and @src/a.rs", ["skillCommand:deploy", "agentCommand:helper", "mention:src/a.rs"]],
    ["$unknown &nobody @src/ab.rs @src/", ["mention:src/"]],
    ["mail@src/a.rs", []],
    ["```\n$deploy\n```", []],
  ])("%j", (markdown, chips) => {
    const e = editor();
    e.commands.setContent(markdown, { contentType: "markdown" });
    e.commands.setTextSelection(0);
    restoreChips(e, checks);
    expect(chipsOf(e)).toEqual(chips);
  });

  it("reads the person's symbols, writes the default ones and leaves the token being typed", () => {
    setSigil("skills", "#");
    const e = editor();
    e.commands.setContent("use #deploy and #deploy", { contentType: "markdown" });
    e.commands.focus("end");
    const steps = undoDepth(e.state);
    restoreChips(e, checks);
    expect(chipsOf(e)).toEqual(["skillCommand:deploy"]);
    expect(e.getMarkdown()).toBe("use $deploy and #deploy");
    // Not an undo step of its own.
    expect(undoDepth(e.state)).toBe(steps);
  });
});

describe("markers from the toolbar and the shortcuts", () => {
  // The selection is the text between "[" and "]".
  it.each([
    ["make [bold]", "**", "make **bold**", false],
    ["make **[bold]**", "**", "make bold", true],
    ["an **[it]**", "*", "an ***it***", false],
    ["an ***[it]***", "*", "an **it**", true],
    ["a ~~[gone]~~", "~~", "a gone", true],
    ["run [make]", "`", "run `make`", false],
  ])("%j with %j gives %j", (marked, marker, result, wasActive) => {
    const e = editor();
    const from = marked.indexOf("[");
    const to = marked.indexOf("]") - 1;
    e.commands.setContent(marked.replace("[", "").replace("]", ""), { contentType: "markdown" });
    e.commands.setTextSelection({ from: from + 1, to: to + 1 });
    expect(markerActive(e, marker)).toBe(wasActive);
    expect(toggleMarker(e, marker)).toBe(true);
    expect(e.getMarkdown()).toBe(result);
    expect(e.state.doc.textBetween(e.state.selection.from, e.state.selection.to)).toBe(marked.slice(from + 1, to + 1));
  });

  it("does nothing inside a code block", () => {
    const e = editor();
    e.commands.setContent("```\ncode\n```", { contentType: "markdown" });
    e.commands.setTextSelection({ from: 1, to: 5 });
    expect(markerActive(e, "**")).toBe(false);
    expect(toggleMarker(e, "**")).toBe(false);
  });
});

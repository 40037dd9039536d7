import { describe, expect, it } from "vitest";
import { TextSelection } from "@tiptap/pm/state";
import { commandEntries, commandToken, fileItems, fileTrigger, insertion, matchEntries, menuQuery } from "./menus";
import { defaultSigils } from "./sigils";
import { composerEditor } from "./testEditor";

/** The editor's state with `text` typed and the cursor at its end. */
function typed(text: string) {
  const editor = composerEditor();
  editor.commands.insertContent(text);
  return editor.state;
}

describe("the file menu", () => {
  it("offers folders before files, those starting with the query first, shallower first, at most 8", () => {
    expect(fileItems(["src/main.rs", "src/app/mod.rs"], "src").map((item) => item.id)).toEqual(["src/", "src/app/", "src/main.rs", "src/app/mod.rs"]);
    expect(fileItems(["lib/Mod.rs", "mod.rs"], "MOD").map((item) => item.id)).toEqual(["mod.rs", "lib/Mod.rs"]);
    expect(fileItems(Array.from({ length: 20 }, (_, i) => `f${i}.ts`), "")).toHaveLength(8);
  });

  it.each([
    ["@src", { query: "src", from: 1 }],
    ["see @", { query: "", from: 5 }],
    ["mail@src", null],
    ["@src and more", null],
    ["a @b @c", { query: "c", from: 6 }],
  ])("the trigger of %j", (text, expected) => {
    const trigger = fileTrigger(typed(text), "@");
    expect(trigger && { query: trigger.query, from: trigger.from }).toEqual(expected);
  });
});

describe("the command menu", () => {
  const provided = [
    { name: "review", description: "Review the diff" },
    { name: "/model", description: null },
    { name: "claude:internal", description: null },
    { name: "a-fix", description: null },
    { name: "prefix", description: null },
  ];

  it("offers the interface's commands in table order, then the agent's that do not clash", () => {
    expect(commandEntries("claude", provided).map((entry) => entry.name)).toEqual(["/model", "/plan", "/default", "/goal", "/new", "/clear", "/compact", "/review", "/a-fix", "/prefix"]);
    expect(commandEntries("claude", provided).at(-1)!.description).toBe("Claude Code command");
    expect(commandEntries("opencode", provided).map((entry) => entry.name)).not.toContain("/goal");
    expect(commandEntries("opencode", provided).at(-1)!.description).toBe("OpenCode command");
  });

  it("offers Antigravity agents only", () => {
    const token = (text: string) => commandToken(typed(text), defaultSigils);
    expect(menuQuery(token("/Rev"), "claude")).toBe("/rev");
    expect(menuQuery(token("/rev"), "antigravity")).toBeNull();
    expect(menuQuery(token("$deploy"), "antigravity")).toBeNull();
    expect(menuQuery(token("&rev"), "antigravity")).toBe("&rev");
  });

  it.each([
    ["/fix", ["/a-fix", "/prefix"]],
    ["/model", ["/model"]],
    ["/c", ["/clear", "/compact"]],
    ["/zzz", []],
  ])("matches %j", (query, names) => {
    expect(matchEntries(commandEntries("codex", provided), query).map((entry) => entry.name)).toEqual(names);
  });

  it("reads the token before the cursor with the canonical symbol, only for commands, skills and agents", () => {
    expect(commandToken(typed("#deploy"), { ...defaultSigils, skills: "#" })).toMatchObject({ text: "$deploy", raw: "#deploy", from: 1, whole: true });
    expect(commandToken(typed("run &rev"), defaultSigils)).toMatchObject({ text: "&rev", from: 5, whole: false });
    expect(commandToken(typed("@src"), defaultSigils)).toBeNull();
    expect(commandToken(typed("a/b"), defaultSigils)).toBeNull();
    const editor = composerEditor("/plan");
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, 1, 3)));
    expect(commandToken(editor.state, defaultSigils)).toBeNull();
  });

  it.each([
    ["$deploy", "later $dep", "skillCommand", false],
    ["/review", "/rev", "slashCommand", true],
    ["/goal", "/go", "goalCommand", true],
    ["/model", "/mo", null, true],
    ["/review", "text /rev", null, false],
  ])("inserts %j over %j as %j", (entry, text, chip, whole) => {
    const token = commandToken(typed(text), defaultSigils)!;
    expect(insertion(entry, token)).toMatchObject({ chip, whole });
  });
});

import { describe, expect, it } from "vitest";
import type { PermissionRule, PermissionSettings, Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { addRule, defaultRulesDiffer, editPattern, inheritLabel, moveRule, restoreDefaultRules, scopeList, setDefault, withComputerUse } from "./permissions";

const rule = (id: string, pattern: string, effect: PermissionRule["effect"] = "allow"): PermissionRule => ({ id, kind: "command", pattern, effect });
const defaults = [rule("d1", "git status"), rule("d2", "ls"), rule("d3", "rm", "ask")];

const permissions = (fields: Partial<PermissionSettings> = {}): PermissionSettings => ({
  everywhere: { defaults: {}, rules: [] },
  chats: { defaults: {}, rules: [] },
  projects: {},
  seeded: true,
  ...fields,
});

describe("restoring the starting rules", () => {
  it.each([
    ["untouched", defaults, defaults, false],
    ["one deleted", [defaults[0], defaults[2], rule("m1", "make")], [...defaults, rule("m1", "make")], true],
    ["one changed effect", [defaults[0], defaults[1], { ...defaults[2], effect: "deny" as const }], defaults, true],
    // The order alone does not count as a difference.
    ["reordered", [defaults[1], defaults[0], defaults[2]], defaults, false],
    ["the person's own rm kept, the default rm not added", [defaults[0], defaults[1], rule("m2", " rm ")], [defaults[0], defaults[1], rule("m2", " rm ")], false],
    ["the person's own rule after the restored ones", [rule("m1", "make"), defaults[1]], [defaults[0], defaults[1], defaults[2], rule("m1", "make")], true],
    ["no starting rules known", [rule("m1", "make")], [rule("m1", "make")], false],
  ])("%s", (_, current, restored, differs) => {
    const known = _ === "no starting rules known" ? [] : defaults;
    expect(restoreDefaultRules(current, known)).toEqual(restored);
    expect(defaultRulesDiffer(current, known)).toBe(differs);
  });
});

describe("rule changes", () => {
  const project = { type: "project" as const, projectId: "p1" };

  it("moves a rule from Everywhere to the end of a project's rules, and only there", () => {
    const held = permissions({
      everywhere: { defaults: { command: "ask" }, rules: [rule("a", "ls"), rule("b", "make")] },
      projects: { p1: { defaults: {}, rules: [rule("c", "npm test")] } },
    });
    const moved = moveRule(held, { type: "everywhere" }, project, "a");
    expect(moved.everywhere).toEqual({ defaults: { command: "ask" }, rules: [rule("b", "make")] });
    expect(moved.projects.p1.rules.map((r) => r.id)).toEqual(["c", "a"]);
    expect(moved.chats).toBe(held.chats);
    // A project without an entry gets one.
    expect(moveRule(held, { type: "everywhere" }, { type: "project", projectId: "p2" }, "b").projects.p2).toEqual({ defaults: {}, rules: [rule("b", "make")] });
  });

  it("adds trimmed patterns as allowed and nothing for a blank one; a blank edit keeps the pattern", () => {
    const added = addRule(permissions(), { type: "chats" }, "command", "  cargo build ", "n1");
    expect(added.chats.rules).toEqual([rule("n1", "cargo build")]);
    expect(addRule(added, { type: "chats" }, "command", "   ", "n2")).toBe(added);
    expect(editPattern(added, { type: "chats" }, "n1", "  ").chats.rules[0].pattern).toBe("cargo build");
    expect(editPattern(added, { type: "chats" }, "n1", " cargo test ").chats.rules[0].pattern).toBe("cargo test");
  });

  it("shows Inherit with Everywhere's default, Ask while it has none", () => {
    let held = permissions();
    expect(inheritLabel(held, "command")).toBe("Inherit · Ask");
    held = setDefault(held, { type: "everywhere" }, "command", "deny");
    expect(inheritLabel(held, "command")).toBe("Inherit · Deny");
    // Choosing Inherit in a project removes the project's own default.
    const own = setDefault(held, project, "command", "allow");
    expect(own.projects.p1.defaults).toEqual({ command: "allow" });
    expect(setDefault(own, project, "command", null).projects.p1.defaults).toEqual({});
  });

  it("turns computer use off by taking away only the screen default", () => {
    const settings: Settings = {
      ...defaultSettings,
      computerUse: true,
      permissions: permissions({ everywhere: { defaults: { command: "ask", edit: "allow", screen: "allow" }, rules: [rule("a", "ls")] } }),
    };
    const off = withComputerUse(settings, false);
    expect(off.computerUse).toBe(false);
    expect(off.permissions.everywhere).toEqual({ defaults: { command: "ask", edit: "allow" }, rules: [rule("a", "ls")] });
    const on = withComputerUse(off, true);
    expect(on.computerUse).toBe(true);
    expect(on.permissions.everywhere.defaults).toEqual({ command: "ask", edit: "allow", screen: "allow" });
  });

  it("lists Everywhere, Chats and the projects in order with every rule counted", () => {
    const held = permissions({ projects: { p2: { defaults: {}, rules: [rule("x", "ls"), { id: "y", kind: "edit", pattern: "src", effect: "allow" }] } } });
    const projects = [
      { id: "p1", name: "app", path: "/a" },
      { id: "p2", name: "site", path: "/s" },
    ];
    expect(scopeList({ permissions: held, projects }).map(({ name, count }) => [name, count])).toEqual([
      ["Everywhere", 0],
      ["Chats", 0],
      ["app", 0],
      ["site", 2],
    ]);
  });
});

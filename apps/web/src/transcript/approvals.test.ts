import { describe, expect, it } from "vitest";
import { newApproval } from "../../e2e/fake/engine";
import type { Approval, PermissionSettings } from "../ipc/types";
import { groupApprovals, ruleLine, statusText } from "./approvals";

const approval = (id: string, fields: Partial<Approval> = {}): Approval =>
  newApproval(id, { detail: "git status", status: "allowed", kind: "command", auto: true, ...fields });

const permissions: PermissionSettings = {
  everywhere: { defaults: {}, rules: [] },
  chats: { defaults: {}, rules: [{ id: "r1", kind: "command", pattern: "*", effect: "allow" }] },
  projects: {},
  seeded: true,
};
const projects = [{ id: "p1", name: "app" }];

describe("approvals in a reply", () => {
  it("groups resolved look-alikes in a row and counts them", () => {
    const groups = groupApprovals([
      approval("a"),
      approval("b"),
      approval("c"),
      approval("d", { auto: false }),
      approval("e", { status: "pending" }),
      approval("f", { status: "pending" }),
      approval("g", { secret: { placeholder: "", status: "saved" } }),
    ]);
    expect(groups.map((g) => [g.approval.id, g.count])).toEqual([["a", 3], ["d", 1], ["e", 1], ["f", 1], ["g", 1]]);
    expect(statusText(groups[0].approval, 3)).toBe("Auto-allowed ×3");
  });

  it.each<[string, Partial<Approval>, string]>([
    ["auto-denied", { status: "denied" }, "Auto-denied"],
    ["allowed by hand under a rule", { auto: false, rule: { scope: { type: "chats" }, ruleId: "r1" } }, "Always allowed"],
    ["allowed by hand", { auto: false }, "Allowed"],
    ["denied by hand", { auto: false, status: "denied" }, "Denied"],
  ])("status: %s", (_name, fields, text) => {
    expect(statusText(approval("x", fields), 1)).toBe(text);
  });

  it.each<[string, Approval["rule"], string | null]>([
    ["a rule that still exists", { scope: { type: "chats" }, ruleId: "r1" }, "Run commands: Anything · Chats"],
    ["a rule deleted since", { scope: { type: "chats" }, ruleId: "gone" }, "The rule was removed · Chats"],
    ["the kind's default in a project", { scope: { type: "project", projectId: "p1" } }, "Default for Run commands · app"],
    ["a removed project", { scope: { type: "project", projectId: "p9" } }, "Default for Run commands · Removed project"],
    ["no rule", undefined, null],
  ])("rule menu line: %s", (_name, rule, line) => {
    expect(ruleLine(approval("x", { rule }), permissions, projects)).toBe(line);
  });
});

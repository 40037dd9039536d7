import { describe, expect, it } from "vitest";
import type { AgentKind } from "../ipc/types";
import { agentsToStore, conversationsSummary, ImportTotals, importSources, initialImportChoice, settledSelection, type Probe } from "./logic";

const ready: Probe = { checking: false, status: { kind: "claude", installed: true, signedIn: true, version: "1", detail: "" }, failed: false };
const signedOut: Probe = { ...ready, status: { ...ready.status!, signedIn: false } };
const failed: Probe = { checking: false, status: null, failed: true };

describe("selection after probing", () => {
  const probes = { claude: ready, codex: ready, antigravity: signedOut, opencode: failed };
  it.each<[string, AgentKind[] | null, AgentKind[], AgentKind[]]>([
    ["the stored agents that are connected", null, ["codex"], ["codex"]],
    ["all connected when none stored is connected", null, ["antigravity"], ["claude", "codex"]],
    ["the current selection, in kind order", ["codex", "claude", "antigravity"], [], ["claude", "codex"]],
    ["an empty selection stays empty", [], ["codex"], []],
  ])("%s", (_, current, stored, expected) => {
    expect(settledSelection(probes, current, stored)).toEqual(expected);
  });
  it("none when nothing is connected", () => {
    expect(settledSelection({ claude: signedOut, codex: failed }, null, [])).toEqual([]);
  });
});

it.each<[string, AgentKind[], AgentKind | null, AgentKind[], AgentKind[]]>([
  ["the chosen default first", ["claude", "codex"], "codex", [], ["codex", "claude"]],
  ["the first selected when the chosen one is not selected", ["claude", "codex"], "opencode", [], ["claude", "codex"]],
  ["the built-in agent kept, as the setup does not probe it", ["codex"], null, ["api", "claude"], ["codex", "api"]],
])("stores %s", (_, selection, chosen, stored, expected) => {
  expect(agentsToStore(selection, chosen, stored)).toEqual(expected);
});

it("offers the selected agents' conversations, then T3 Code and OpenCode, choosing those with new ones", () => {
  const sources = importSources(["claude", "opencode", "codex"]);
  expect(sources).toEqual(["claude", "codex", "t3", "opencode"]);
  const scans = { claude: { kind: "claude" as const, found: 3, new: 2, subagents: 0 }, codex: null, t3: { kind: "t3" as const, found: 1, new: 0, subagents: 0 } };
  expect(initialImportChoice(sources, scans)).toEqual(["claude"]);
});

it("adds imports up across a retry and counts new projects from before the first", () => {
  const totals = new ImportTotals();
  totals.begin(2);
  totals.add(5); // the first source, before the second failed
  totals.begin(3); // the retry starts after a project came in
  totals.add(4);
  expect(totals.result(4)).toEqual({ threads: 9, projects: 2 });
  expect(conversationsSummary(totals.result(4))).toBe("9 conversations imported into 2 new projects");
  expect(conversationsSummary({ threads: 1, projects: 0 })).toBe("1 conversation imported");
  expect(conversationsSummary(null)).toBe("None imported");
});

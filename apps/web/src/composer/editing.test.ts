import { beforeEach, describe, expect, it } from "vitest";
import { markerToggle, recall } from "./editing";
import { agentCommandNames, localCommand } from "./slashTable";
import { checkSigil, currentSigils, defaultSigils, loadSigils, resetSigil, resetSigils, setSigil } from "./sigils";

describe("symbol store", () => {
  beforeEach(() => resetSigils());
  const storage = (value: string | null) => ({ getItem: () => value });

  it.each<[string, string | null, Record<string, string>]>([
    ["nothing stored", null, defaultSigils],
    ["a changed skills symbol", '{"skills":"#"}', { ...defaultSigils, skills: "#" }],
    ["files clashing with the default skills symbol", '{"files":"$"}', defaultSigils],
    ["an invalid entry is ignored", '{"files":"ab","agents":"!"}', { ...defaultSigils, agents: "!" }],
    ["unreadable", "{nope", defaultSigils],
  ])("loads %s", (_name, stored, expected) => {
    expect(loadSigils(storage(stored))).toEqual(expected);
  });

  it.each<[string, string, string | null]>([
    ["files", "$", "$ already does: Use a skill"],
    ["files", "ab", "Use a single symbol, such as # or !"],
    ["files", "a", "Use a single symbol, such as # or !"],
    ["files", " ", "Use a single symbol, such as # or !"],
    ["skills", "#", null],
    ["skills", "$", null],
  ])("checks %s with %j", (kind, symbol, sentence) => {
    expect(checkSigil(kind as never, symbol)).toBe(sentence);
  });

  it("stores only changes from the defaults and resets a clash to all defaults", () => {
    setSigil("skills", "#");
    setSigil("files", "$");
    expect(currentSigils()).toEqual({ ...defaultSigils, skills: "#", files: "$" });
    expect(JSON.parse(localStorage.getItem("quorbelinSigils")!)).toEqual({ skills: "#", files: "$" });
    resetSigil("skills"); // "$" is taken by files now: everything goes back
    expect(currentSigils()).toEqual(defaultSigils);
    expect(localStorage.getItem("quorbelinSigils")).toBe("{}");
  });
});

describe("marker toggles", () => {
  it.each<[string, string, string, string, "add" | "remove"]>([
    ["italic inside bold (two stars) adds", "a **", "** b", "*", "add"],
    ["italic inside bold italic (three stars) removes", "***", "***", "*", "remove"],
    ["plain italic removes", "*", "*", "*", "remove"],
    ["bold around bold removes", "**", "**", "**", "remove"],
    ["bold around italic adds", "*", "*", "**", "add"],
    ["strike around one tilde adds", "~", "~", "~~", "add"],
    ["code around code removes", "`", "`", "`", "remove"],
    ["uneven sides count the smaller run", "**", "*", "**", "add"],
  ])("%s", (_name, before, after, marker, action) => {
    expect(markerToggle(before, after, marker)).toBe(action);
  });
});

describe("history recall", () => {
  const history = [
    { id: "1", text: "first" },
    { id: "2", text: "second" },
  ];
  it.each<[string, "ArrowUp" | "ArrowDown", string, string | null, { text: string; recalled: string | null } | null]>([
    ["ArrowUp in an empty composer recalls the newest", "ArrowUp", "", null, { text: "second", recalled: "2" }],
    ["ArrowUp with text of one's own does nothing", "ArrowUp", "draft", null, null],
    ["ArrowDown without a recall does nothing", "ArrowDown", "", null, null],
    ["ArrowUp goes further back", "ArrowUp", "second", "2", { text: "first", recalled: "1" }],
    ["ArrowUp at the oldest does nothing", "ArrowUp", "first", "1", null],
    ["ArrowDown goes forward", "ArrowDown", "first", "1", { text: "second", recalled: "2" }],
    ["ArrowDown past the newest clears", "ArrowDown", "second", "2", { text: "", recalled: null }],
    ["an edited recall no longer counts", "ArrowUp", "second!", "2", null],
  ])("%s", (_name, key, value, recalled, expected) => {
    expect(recall(key, history, value, recalled)).toEqual(expected);
  });
});

describe("slash command table", () => {
  it("carries out only its own commands typed exactly", () => {
    expect(localCommand("/model")?.runs).toBe("pick");
    expect(localCommand("/compact")?.runs).toBe("send");
    expect(localCommand("/goal")).toBeNull();
    expect(localCommand("/model ")).toBeNull();
  });
  it("lets an agent's own commands become chips, never the local ones or claude: names", () => {
    const provided = [{ name: "/review" }, { name: "model" }, { name: "claude:doctor" }, { name: "init" }].map((command) => ({ ...command, description: null }));
    expect([...agentCommandNames("claude", provided)]).toEqual(["goal", "review", "init"]);
    expect([...agentCommandNames("opencode", provided)]).toEqual(["review", "init"]);
    expect([...agentCommandNames("antigravity", provided)]).toEqual([]);
  });
});

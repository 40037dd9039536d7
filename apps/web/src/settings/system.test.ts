import { describe, expect, it } from "vitest";
import { compactChoices, exportName, newVariableName, renameVariable } from "./system";

describe("compaction choices", () => {
  it.each([
    [0, [0, 128_000, 256_000, 512_000]],
    [400_000, [0, 128_000, 256_000, 400_000, 512_000]],
    [1_000_000, [0, 128_000, 256_000, 512_000, 1_000_000]],
  ])("a stored %j offers %j", (stored, choices) => {
    expect(compactChoices(stored)).toEqual(choices);
  });
});

describe("environment variables", () => {
  it("adds NAME, then NAME_2, then the first free number", () => {
    expect(newVariableName({})).toBe("NAME");
    expect(newVariableName({ NAME: "" })).toBe("NAME_2");
    expect(newVariableName({ NAME: "", NAME_2: "", NAME_4: "" })).toBe("NAME_3");
  });

  it.each([
    ["renames in place", "B", "C", { env: { A: "1", C: null, D: "4" } }],
    ["an emptied name removes", "B", " ", { env: { A: "1", D: "4" } }],
    ["a taken name is refused", "B", "D", { error: "There is already a variable named D" }],
    ["the same name changes nothing", "B", "B", { env: { A: "1", B: null, D: "4" } }],
  ])("%s", (_, from, to, result) => {
    const renamed = renameVariable({ A: "1", B: null, D: "4" }, from, to);
    expect(renamed).toEqual(result);
    if ("env" in renamed && "env" in result) expect(Object.keys(renamed.env)).toEqual(Object.keys(result.env));
  });
});

describe("log export name", () => {
  it("is the UTC time without separators", () => {
    expect(exportName(new Date(Date.UTC(2026, 11, 13, 4, 15, 0)))).toBe("quorbelin-logs-20261213T041500.zip");
  });
});

import { describe, expect, it } from "vitest";
import type { UpdateState, UpdateStatus } from "../ipc/types";
import { busyQuestion, changelog, parseChangelog, shownNotes, statusLine } from "./updates";

const release = (version: string, date: string, item: string) => `## [${version}] - ${date}\n\n### Fixed\n- ${item}\n`;

describe("the changelog", () => {
  it("drops the preamble and keeps version, date and trimmed notes", () => {
    const text = `# Changelog\n\nAll changes.\n\n${release("1.4.0", "2026-01-02", "the banner")}`;
    expect(parseChangelog(text)).toEqual([{ version: "1.4.0", date: "2026-01-02", notes: "### Fixed\n- the banner" }]);
  });

  it("takes the newest three of five", () => {
    const text = ["# Changelog", ...[5, 4, 3, 2, 1].map((n) => release(`1.${n}.0`, `2026-0${n}-01`, `change ${n}`))].join("\n");
    expect(parseChangelog(text).map((r) => r.version)).toEqual(["1.5.0", "1.4.0", "1.3.0"]);
  });

  it("takes a heading without the bracketed form whole, and one without a date with an empty date", () => {
    expect(parseChangelog("## [1.2.0 - 2026-01-01\n- x\n\n## [1.1.0]\n- y")).toEqual([
      { version: "## [1.2.0 - 2026-01-01", date: "", notes: "- x" },
      { version: "1.1.0", date: "", notes: "- y" },
    ]);
  });

  it("reads the changelog the interface is built with", () => {
    expect(changelog.length).toBeGreaterThan(0);
    expect(changelog[0].version).toMatch(/^\d+\.\d+\.\d+/u);
    expect(changelog[0].date).toMatch(/^\d{4}-\d{2}-\d{2}$/u);
  });

  it("shows a release heading at the start of notes as version · date", () => {
    expect(shownNotes("## [1.4.0] - 2026-01-02\n\n- faster")).toBe("## 1.4.0 · 2026-01-02\n\n- faster");
    expect(shownNotes("- faster\n## [1.4.0] - 2026-01-02")).toBe("- faster\n## [1.4.0] - 2026-01-02");
  });
});

describe("the status line", () => {
  const status = (state: UpdateState, canInstall = true): UpdateStatus => ({ currentVersion: "1.0.0", canInstall, state, notes: null });
  it.each<[UpdateState, boolean, string]>([
    [{ status: "idle" }, true, "Updates install on their own"],
    [{ status: "idle" }, false, "This copy can't install updates"],
    [{ status: "checking" }, true, "Checking for updates…"],
    [{ status: "upToDate" }, true, "Up to date"],
    [{ status: "available", version: "1.4.0" }, false, "Quorbelin 1.4.0 is available"],
    [{ status: "downloading", version: "26.12.1", downloaded: 13_107_200, total: null }, true, "Downloading Quorbelin 26.12.1 · 12.5 MB"],
    [{ status: "downloading", version: "26.12.1", downloaded: 0, total: null }, true, "Downloading Quorbelin 26.12.1 · 0.0 MB"],
    [{ status: "downloading", version: "26.12.1", downloaded: 999, total: 1000 }, true, "Downloading Quorbelin 26.12.1 · 99%"],
    [{ status: "downloading", version: "26.12.1", downloaded: 1000, total: 1000 }, true, "Downloading Quorbelin 26.12.1 · 100%"],
    [{ status: "ready", version: "1.4.0" }, true, "Quorbelin 1.4.0 is installed. Restart to use it."],
    [{ status: "failed", message: "The download does not match its checksum." }, true, "The download does not match its checksum."],
  ])("%j (can install: %s) reads %s", (state, canInstall, text) => expect(statusLine(status(state, canInstall))).toBe(text));
});

describe("the restart question", () => {
  it.each([
    [1, "1 task is still running. They stop now and carry on after the restart."],
    [2, "2 tasks are still running. They stop now and carry on after the restart."],
  ])("for %d running", (running, text) => expect(busyQuestion(running)).toBe(text));
});

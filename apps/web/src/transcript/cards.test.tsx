import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { CheckSettings, FileMedia, TurnChecks, TurnFile } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { ChecksCard } from "./ChecksCard";
import { checksDetail, checksTitle, ChecksSettingsValue, runLabel, runsAfterEveryTask } from "./checks";
import type { ReplyFileFacts } from "./fileFacts";
import { isLongPlan, planBody, planFileName, planFileText, planPreview, planTitle } from "./plan";
import { PlanCard } from "./PlanCard";
import { replyFilesList } from "./replyFiles";
import { ReplyFilesList } from "./ReplyFilesList";

const shell = fakeShell();
beforeEach(() => shell.reset());

describe("the plan's title, body and file name", () => {
  it.each([
    ["a first-line heading", "# Fix the login race\n\nTake the lock first.\n", "Fix the login race", "Take the lock first.", "fix-the-login-race.md"],
    ["a Summary heading under it goes too", "# Fix the login race\n\n## Summary  \n\nTake the lock first.", "Fix the login race", "Take the lock first.", "fix-the-login-race.md"],
    ["no heading", "Take the lock first.\nThen test.", "Proposed plan", "Take the lock first.\nThen test.", "proposed-plan.md"],
    ["a title of punctuation only", "## ?!…\nStep one", "?!…", "Step one", "plan.md"],
    ["a heading further down gives the title but stays in the body", "Intro\n\n### Steps\n1. a", "Steps", "Intro\n\n### Steps\n1. a", "steps.md"],
    ["a Summary that is not first under the title stays", "# Plan A\nIntro\n## Summary\nx", "Plan A", "Intro\n## Summary\nx", "plan-a.md"],
  ])("%s", (_, markdown, title, body, file) => {
    expect(planTitle(markdown)).toBe(title);
    expect(planBody(markdown)).toBe(body);
    expect(planFileName(markdown)).toBe(file);
  });

  it.each([
    ["21 lines of 300 characters", Array.from({ length: 21 }, (_, at) => `${at}`.padEnd(14, "x")).join("\n"), true],
    ["20 lines of 900 characters", Array.from({ length: 20 }, (_, at) => `${at}`.padEnd(44, "x")).join("\n"), false],
    ["one line of 901 characters", "x".repeat(901), true],
  ])("%s is long: %s", (_, body, long) => {
    expect(body.length).toBeLessThanOrEqual(901);
    expect(isLongPlan(body)).toBe(long);
  });

  it("folds to the first ten lines with text and an ellipsis, and copies with one final line break", () => {
    const body = Array.from({ length: 30 }, (_, at) => (at % 2 ? "" : `step ${at}`)).join("\n");
    expect(planPreview(body).split("\n")).toEqual([...Array.from({ length: 10 }, (_, at) => `step ${at * 2}`), "", "..."]);
    expect(planFileText("# Plan\nDo it.  \n\n\n")).toBe("# Plan\nDo it.\n");
  });
});

describe("the plan card", () => {
  it("expands and collapses a long plan, and downloads through the save dialog", async () => {
    const markdown = `# Fix the login race\n${Array.from({ length: 25 }, (_, at) => `- step ${at}`).join("\n")}\n\n`;
    shell.handle((call) => (call.cmd === "plugin:dialog|save" ? "/home/ann/fix.md" : null));
    render(<PlanCard markdown={markdown} />);
    expect(screen.queryByText("step 12")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Expand plan" }));
    expect(screen.getByText("step 24")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Collapse plan" }).getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Plan actions" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Download as markdown" }));
    expect(screen.queryByRole("menu")).toBeNull();
    await waitFor(() => expect(shell.callsOf("save_text_file")).toEqual([{ path: "/home/ann/fix.md", text: `${markdown.trimEnd()}\n` }]));
    expect(shell.callsOf("plugin:dialog|save")[0]).toMatchObject({ defaultPath: "fix-the-login-race.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
  });

  it("does nothing when the dialog is cancelled, and says so when the file cannot be written", async () => {
    let answer: string | null = null;
    shell.handle((call) => {
      if (call.cmd === "plugin:dialog|save") return answer;
      if (call.cmd === "save_text_file") throw "The folder is not writable.";
      return null;
    });
    render(<PlanCard markdown="A plan" />);
    const download = async () => {
      fireEvent.click(screen.getByRole("button", { name: "Plan actions" }));
      fireEvent.click(screen.getByRole("menuitem", { name: "Download as markdown" }));
    };
    await download();
    await waitFor(() => expect(shell.callsOf("plugin:dialog|save")).toHaveLength(1));
    expect(shell.callsOf("save_text_file")).toHaveLength(0);
    expect(screen.queryByRole("alert")).toBeNull();
    answer = "/ro/plan.md";
    await download();
    expect((await screen.findByRole("alert")).textContent).toBe("Could not save the plan: The folder is not writable.");
  });

  it("copies the plan and says Copied! for 1,500 ms with the menu still open", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const writeText = vi.fn(async (_: string) => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    try {
      render(<PlanCard markdown={"# T\nbody   "} />);
      fireEvent.click(screen.getByRole("button", { name: "Plan actions" }));
      await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "Copy to clipboard" })));
      expect(writeText).toHaveBeenCalledWith("# T\nbody\n");
      expect(screen.getByRole("menuitem", { name: "Copied!" })).toBeTruthy();
      act(() => vi.advanceTimersByTime(1500));
      expect(screen.getByRole("menuitem", { name: "Copy to clipboard" })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});

const record = (fields: Partial<TurnChecks>): TurnChecks => ({ status: "passed", durationMs: 0, failures: [], enabled: true, at: 0, ...fields });

describe("the checks card's words", () => {
  it.each<[string, Partial<TurnChecks>, string, string]>([
    ["passed with a count and seconds", { tests: 42, durationMs: 3400 }, "Checks passed · 42 tests · 3s", "success"],
    ["passed in milliseconds", { durationMs: 650 }, "Checks passed · 650ms", "success"],
    ["one test, no time", { tests: 1 }, "Checks passed · 1 test", "success"],
    ["one failure", { status: "failed", failures: [{ name: "test_login", detail: "" }], durationMs: 1200 }, "1 check failed · 1s", "danger"],
    ["two failures", { status: "failed", failures: [{ name: "a", detail: "" }, { name: "b", detail: "" }] }, "2 checks failed", "danger"],
    ["failed naming none", { status: "failed", durationMs: 61_000 }, "Checks failed · 1m 01s", "danger"],
    ["running", { status: "running", durationMs: 5000 }, "Running checks…", "muted"],
    ["timed out", { status: "timedOut", durationMs: 5000 }, "Checks stopped before they finished", "warning"],
    ["not run", { status: "notRun" }, "Checks not run", "muted"],
  ])("%s", (_, fields, title, tone) => {
    expect(checksTitle(record(fields))).toEqual({ title, tone });
  });

  it.each<[Partial<TurnChecks>, string]>([
    [{ status: "running", command: "make test" }, "Running make test in the project…"],
    [{ status: "running" }, "Running checks…"],
    [{ command: "make test", durationMs: 3400 }, "“make test” exited zero after 3s."],
    [{ command: "make test", durationMs: 400 }, "“make test” exited zero."],
    [{}, "The command exited zero."],
    [{ status: "timedOut" }, "It was stopped before it finished, so the result is unknown."],
    [{ status: "notRun" }, "Nothing ran."],
    [{ status: "failed" }, "The output named no failures; open it to see what it said."],
  ])("detail of %j", (fields, sentence) => expect(checksDetail(record(fields))).toBe(sentence));

  it("labels the run button and reads the project's switch", () => {
    expect(runLabel(record({ status: "notRun" }), false)).toBe("Run checks");
    expect(runLabel(record({ status: "notRun", output: "make: *** No rule" }), false)).toBe("Run again");
    expect(runLabel(record({ status: "failed" }), false)).toBe("Run again");
    expect(runLabel(record({}), true)).toBe("Starting…");
    const settings: CheckSettings = { afterEveryTask: true, projects: { p2: false } };
    expect([runsAfterEveryTask(settings, "p1", false), runsAfterEveryTask(settings, "p2", true), runsAfterEveryTask(null, "p2", true)]).toEqual([true, false, true]);
  });
});

describe("the checks card", () => {
  it("shows a not-run note without the detail sentence and offers Run checks", () => {
    render(<ChecksCard threadId="t1" projectId="p1" messageId="m1" checks={record({ status: "notRun", note: "No test command was found in this project." })} />);
    fireEvent.click(screen.getByRole("button", { name: /Checks not run/ }));
    expect(screen.getByText("No test command was found in this project.")).toBeTruthy();
    expect(screen.queryByText("Nothing ran.")).toBeNull();
    expect(screen.getByRole("button", { name: "Run checks" }).title).toBe("Run the project's checks");
  });

  it("shows a refused run's sentence and gives the button back", async () => {
    shell.handle((call) => {
      if (call.cmd === "run_checks") throw "Checks for this reply are still running.";
      return null;
    });
    render(<ChecksCard threadId="t1" projectId="p1" messageId="m1" checks={record({ status: "failed", command: "make test", failures: [{ name: "test_login", detail: "assert 1 == 2" }] })} />);
    fireEvent.click(screen.getByRole("button", { name: "Run again" }));
    expect(screen.getByRole("button", { name: "Starting…" }).hasAttribute("disabled")).toBe(true);
    expect((await screen.findByRole("alert")).textContent).toBe("Checks for this reply are still running.");
    expect(screen.getByRole("button", { name: "Run again" }).hasAttribute("disabled")).toBe(false);
    expect(shell.callsOf("run_checks")).toEqual([{ threadId: "t1", messageId: "m1" }]);
    // The run opened the details: the failure with its detail.
    expect(screen.getByText("test_login")).toBeTruthy();
    expect(screen.getByText("assert 1 == 2")).toBeTruthy();
  });

  it("turns the project's switch with the settings, and has no switch without them", () => {
    const set = vi.fn();
    const checks = record({ output: "ok\n" });
    const { unmount } = render(
      <ChecksSettingsValue.Provider value={{ checks: { afterEveryTask: true, projects: {} }, onSetProjectChecks: set }}>
        <ChecksCard threadId="t1" projectId="p1" messageId="m1" checks={{ ...checks, enabled: false }} />
      </ChecksSettingsValue.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: /Checks passed/ }));
    fireEvent.click(screen.getByRole("button", { name: "Stop running after every task" }));
    expect(set).toHaveBeenCalledWith("p1", false);
    fireEvent.click(screen.getByRole("button", { name: "Output" }));
    expect(screen.getByLabelText("Output").textContent).toBe("ok\n");
    unmount();
    render(<ChecksCard threadId="t1" projectId="p1" messageId="m1" checks={checks} />);
    fireEvent.click(screen.getByRole("button", { name: /Checks passed/ }));
    expect(screen.queryByRole("button", { name: /after every task/ })).toBeNull();
  });
});

const media = (path: string, kind: FileMedia["kind"] = "image"): FileMedia => ({ path, absolute: `/src/app/${path}`, size: 2048, kind });
const facts = (list: FileMedia[] | null, fields: Partial<ReplyFileFacts> = {}): ReplyFileFacts => ({ media: list, turnFiles: null, missing: new Set(), settled: true, ...fields });

describe("the reply files list", () => {
  const shots = Array.from({ length: 5 }, (_, at) => media(`shots/s${at}.png`));
  it.each<[string, string | null, ReplyFileFacts, string[] | null, number]>([
    ["five pictures: three and 2 more", "p1", facts(shots), ["s0.png", "s1.png", "s2.png"], 2],
    ["four are all listed", "p1", facts(shots.slice(0, 4)), ["s0.png", "s1.png", "s2.png", "s3.png"], 0],
    ["text files are left out", "p1", facts([media("a.ts", "text"), media("doc.pdf", "other")]), ["doc.pdf"], 0],
    ["only text: no card", "p1", facts([media("a.ts", "text")]), null, 0],
    ["media unknown yet: no card", "p1", facts(null), null, 0],
    ["no project: no card", null, facts(shots), null, 0],
  ])("%s", (_, projectId, given, names, more) => {
    const list = replyFilesList(projectId, [], given);
    expect(list?.rows.map((row) => row.name) ?? null).toEqual(names);
    if (list) expect(list.more).toBe(more);
  });

  it.each<[string, ReplyFileFacts, { path: string; status: string }[]]>([
    ["the turn deleted it", facts([media("a.png")], { turnFiles: [{ path: "a.png", state: "deleted", additions: 0, deletions: 0 } as TurnFile] }), []],
    ["the working tree deleted it", facts([media("a.png")]), [{ path: "a.png", status: "deleted" }]],
    ["it is missing", facts([media("a.png")], { missing: new Set(["a.png"]) }), []],
  ])("a file counts as deleted when %s", (_, given, changes) => {
    expect(replyFilesList("p1", changes, given)?.rows[0].deleted).toBe(true);
  });

  it("asks for thumbnails only once the answers that tell a deleted file are in, and never for a deleted one", async () => {
    const shown = [media("shots/here.png"), media("shots/gone.png")];
    const view = (fields: Partial<ReplyFileFacts>) => (
      <ReplyFilesList projectId="p1" changes={[]} facts={facts(shown, fields)} onOpen={() => {}} onShowChanges={() => {}} />
    );
    const { rerender } = render(view({ settled: false }));
    await act(async () => {});
    expect(shell.callsOf("allow_preview")).toEqual([]);
    rerender(view({ settled: true, missing: new Set(["shots/gone.png"]) }));
    await waitFor(() => expect(shell.callsOf("allow_preview")).toEqual([{ path: "/src/app/shots/here.png" }]));
  });

  it("draws a deleted picture struck through, not clickable and without its open button; the others open in their app", async () => {
    const open = vi.fn();
    render(
      <ReplyFilesList projectId="p1" changes={[]} facts={facts([media("shots/Gone.PNG"), media("out/report.pdf", "other")], { missing: new Set(["shots/Gone.PNG"]) })} onOpen={open} onShowChanges={() => {}} />,
    );
    const list = screen.getByRole("region", { name: "Files from this reply" });
    const gone = screen.getByTitle("shots/Gone.PNG") as HTMLButtonElement;
    expect(gone.disabled).toBe(true);
    expect(gone.textContent).toContain("Deleted");
    expect(gone.querySelector(".line-through")?.textContent).toBe("Gone.PNG");
    expect(gone.textContent).toContain("png");
    expect(screen.queryByRole("button", { name: "Open Gone.PNG in its app" })).toBeNull();
    fireEvent.click(screen.getByTitle("out/report.pdf"));
    expect(open).toHaveBeenCalledWith("out/report.pdf");
    expect(list.textContent).toContain("2.0 kB");
    fireEvent.click(screen.getByRole("button", { name: "Open report.pdf in its app" }));
    await waitFor(() => expect(shell.callsOf("open_file")).toEqual([{ projectId: "p1", path: "out/report.pdf" }]));
  });
});

import { describe, expect, it } from "vitest";
import type { Attachment, Message, Thread } from "../ipc/types";
import { message as record, thread as threadRecord } from "../test/records";

let ids = 0;
const message = (fields: Partial<Message>) => record(`m${++ids}`, fields);
const thread = (fields: Partial<Thread>) => threadRecord("t1", fields);
import {
  afterSend,
  appendToDraft,
  attachmentsNotMentioned,
  attachmentsToSend,
  composerKey,
  cutName,
  escapePress,
  inlineImageMarkdown,
  inlineImagePaths,
  isGoalStop,
  loadDrafts,
  mentions,
  overLimitText,
  restoreDraft,
  resumeWarning,
  saveDrafts,
  sendButtonState,
  submitQueueFlag,
  usageTotal,
  type KeyFacts,
} from "./state";

const file = (path: string): Attachment => ({ kind: "file", path, name: path.slice(path.lastIndexOf("/") + 1) });
const image = (path: string): Attachment => ({ kind: "image", path, name: path.slice(path.lastIndexOf("/") + 1) });

describe("mentions", () => {
  it.each([
    ["see @src/a", "src/a", true],
    ["@src/a, then", "src/a", true],
    ["(@src/a)", "src/a", true],
    ["read @src/a.", "src/a", true],
    ["see @src/ab", "src/a", false],
    ["see @src/a.ts", "src/a", false],
    ["see @src/a/b", "src/a", false],
    ["@src/ab and @src/a", "src/a", true],
    ["src/a", "src/a", false],
  ])("%j mentions %j: %s", (text, label, expected) => {
    expect(mentions(text, label)).toBe(expected);
  });
});

describe("attachments a text sends", () => {
  const pool = [file("/p/src/a"), file("/p/src/ab"), file("/elsewhere/x.md")];
  it("keeps the given ones, adds the mentioned pool files and inline pictures once each", () => {
    const text = `look at @src/ab and @/elsewhere/x.md ${inlineImageMarkdown("shot", "/tmp/shot.png")} ${inlineImageMarkdown("a", "/p/src/ab")}`;
    const sent = attachmentsToSend(text, [file("/given.txt")], pool, "/p");
    expect(sent.map((a) => a.path)).toEqual(["/given.txt", "/p/src/ab", "/elsewhere/x.md", "/tmp/shot.png"]);
    expect(sent[3]).toEqual({ kind: "image", path: "/tmp/shot.png", name: "shot.png" });
  });
  it("leaves out what a returning message shows in its text", () => {
    const text = `@src/a ${inlineImageMarkdown("i", "/tmp/i.png")}`;
    const kept = attachmentsNotMentioned(text, [file("/p/src/a"), image("/tmp/i.png"), image("/tmp/j.png"), file("/p/src/ab")], "/p");
    expect(kept.map((a) => a.path)).toEqual(["/tmp/j.png", "/p/src/ab"]);
  });
});

describe("inline pictures", () => {
  it.each(["/tmp/plain.png", "/tmp/a<b>.png", "/tmp/line\nbreak.png", "/tmp/100%25 real.png", "/tmp/spaces in name.png"])(
    "%j reads back as the same path",
    (path) => {
      const markdown = inlineImageMarkdown("label", path);
      expect(markdown).not.toMatch(/\n/u);
      expect(inlineImagePaths(`before ${markdown} after`)).toEqual([path]);
    },
  );
  it("ignores relative targets and plain links", () => {
    expect(inlineImagePaths("![a](<rel/x.png>) [b](</abs.png>)")).toEqual([]);
  });
});

describe("drafts", () => {
  it("keeps only string drafts and writes no blank one", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    saveDrafts({ a: "hello", b: "   \n", new: "x" }, storage);
    expect(JSON.parse(store.get("quorbelin.drafts")!)).toEqual({ a: "hello", new: "x" });
    store.set("quorbelin.drafts", JSON.stringify({ a: "kept", b: 3, c: null }));
    expect(loadDrafts(storage)).toEqual({ a: "kept" });
    store.set("quorbelin.drafts", "{broken");
    expect(loadDrafts(storage)).toEqual({});
  });

  it("after a send keeps text typed while it was in flight and the attachments not sent", () => {
    const sent = [file("/a")];
    const cases: [string, string, string][] = [
      ["hello", "hello", ""],
      ["hello  ", "hello", ""],
      ["hello\nmore typed", "hello", "more typed"],
      ["typed first hello", "hello", "typed first "],
      ["all new", "hello", "all new"],
    ];
    for (const [draft, sentText, left] of cases)
      expect(afterSend({ text: draft, attachments: [file("/a"), file("/b")] }, sentText, sent)).toEqual({ text: left, attachments: [file("/b")] });
  });

  it("puts a queued edit that left the queue under the draft, and restores only into an empty draft", () => {
    expect(appendToDraft({ text: "mine", attachments: [file("/a")] }, "queued", [file("/a"), file("/b")])).toEqual({
      text: "mine\n\nqueued",
      attachments: [file("/a"), file("/b")],
    });
    expect(appendToDraft({ text: " ", attachments: [] }, "queued", []).text).toBe("queued");
    expect(restoreDraft({ text: "typed meanwhile", attachments: [] }, "failed", [file("/f")])).toEqual({
      text: "typed meanwhile",
      attachments: [file("/f")],
    });
  });
});

describe("sentences and names", () => {
  it.each([
    [120_000, null],
    [120_001, "Prompt is 1 character over the 120,000-character limit. Shorten or split it before sending."],
    [121_234, "Prompt is 1,234 characters over the 120,000-character limit. Shorten or split it before sending."],
  ])("%d characters: %j", (length, text) => {
    expect(overLimitText(length)).toBe(text);
  });
  it("cuts a name at 60 characters without splitting one", () => {
    const title = "Implement " + "😀".repeat(60);
    const cut = cutName(title, 60);
    expect(Array.from(cut)).toHaveLength(60);
    expect(cut).not.toMatch(/[\uD800-\uDBFF]$/u);
    expect(cutName("short", 60)).toBe("short");
  });
  it.each([
    ["/goal stop", true],
    ["  /GOAL Clear ", true],
    ["/goal stop now", false],
    ["/goal", false],
  ])("%j stops a goal: %s", (text, expected) => {
    expect(isGoalStop(text)).toBe(expected);
  });
});

describe("composer keys", () => {
  const base: KeyFacts = {
    key: "Enter",
    ctrl: false,
    meta: false,
    shift: false,
    alt: false,
    composing: false,
    draftBlank: false,
    overLimit: false,
    working: false,
    canSteerQueued: false,
  };
  it.each<[string, Partial<KeyFacts>, string]>([
    ["Enter sends", {}, "submit"],
    ["Enter while composing is the input method's", { composing: true }, "none"],
    ["Shift+Enter is a line break", { shift: true }, "none"],
    ["Alt+Enter is left alone", { alt: true }, "none"],
    ["Ctrl+Shift+Enter is left alone", { ctrl: true, shift: true }, "none"],
    ["Ctrl+Enter with something queued steers it", { ctrl: true, canSteerQueued: true, working: true }, "steerQueued"],
    ["Ctrl+Enter during a turn reverses the mode", { ctrl: true, working: true }, "submit:reversed"],
    ["Ctrl+Enter when idle sends plainly", { ctrl: true }, "submit"],
    ["Enter over the limit does nothing", { overLimit: true }, "swallow"],
    ["Alt+Up in a blank draft edits the last queued", { key: "ArrowUp", alt: true, draftBlank: true }, "editLatest"],
    ["Alt+Up with text is the editor's", { key: "ArrowUp", alt: true }, "none"],
    ["Escape when idle leaves the editor", { key: "Escape" }, "blur"],
    ["Escape during a turn is the page's", { key: "Escape", working: true }, "none"],
  ])("%s", (_name, facts, expected) => {
    const action = composerKey({ ...base, ...facts });
    const shown = action.do === "submit" && action.reversed ? "submit:reversed" : action.do;
    expect(shown).toBe(expected);
  });

  const submit = { working: true, reversed: false, sending: false, compacting: false, editingQueued: false, canQueueFollowUp: true };
  it.each<[string, Parameters<typeof submitQueueFlag>[0], boolean | null]>([
    ["steer-while-working: Enter steers", { ...submit, mode: "steer" }, false],
    ["steer-while-working: Ctrl+Enter queues", { ...submit, mode: "steer", reversed: true }, true],
    ["goal active: Enter queues", { ...submit, mode: "queue" }, true],
    ["goal active with a message queued: nothing", { ...submit, mode: "queue", canQueueFollowUp: false }, null],
    ["…unless that message is being edited", { ...submit, mode: "queue", canQueueFollowUp: false, editingQueued: true }, true],
    ["idle: a plain send", { ...submit, working: false, mode: "queue" }, false],
    ["while sending: nothing", { ...submit, sending: true, mode: "steer" }, null],
    ["while compacting: nothing", { ...submit, compacting: true, mode: "steer" }, null],
  ])("%s", (_name, facts, expected) => {
    expect(submitQueueFlag(facts)).toBe(expected);
  });

  const button = { working: false, editingQueued: false, sending: false, compacting: false, disabled: false, empty: false, overLimit: false, canQueueFollowUp: true, mode: "steer" as const };
  it.each<[string, Partial<Parameters<typeof sendButtonState>[0]>, string, boolean]>([
    ["idle", {}, "Send", true],
    ["empty", { empty: true }, "Send", false],
    ["over the limit", { overLimit: true }, "Send", false],
    ["sending", { sending: true }, "Send", false],
    ["working, steering", { working: true }, "Steer", true],
    ["working, queueing", { working: true, mode: "queue" }, "Queue", true],
    ["working, queue full", { working: true, mode: "queue", canQueueFollowUp: false }, "Queue", false],
    ["editing a queued message", { working: true, editingQueued: true, canQueueFollowUp: false, mode: "queue" }, "Save", true],
    ["disabled", { disabled: true }, "Send", false],
  ])("send button %s", (_name, facts, label, enabled) => {
    expect(sendButtonState({ ...button, ...facts })).toEqual({ label, enabled });
  });

  it("stops on a second Escape under 500 ms only", () => {
    expect(escapePress(1000, 1499, true)).toEqual({ last: 0, stop: true });
    expect(escapePress(1000, 1500, true)).toEqual({ last: 1500, stop: false });
    expect(escapePress(0, 1200, true)).toEqual({ last: 1200, stop: false });
    // A menu, a listbox, a dialog or the approval bar makes the press count for nothing.
    expect(escapePress(1000, 1100, false)).toEqual({ last: 0, stop: false });
  });
});

describe("thread facts", () => {
  const usage = (context: number, output = 10) => ({ input: 100, output, cacheRead: 5, cacheWrite: 1, context });
  it("totals usage, with the last context", () => {
    const messages: Message[] = [message({ usage: usage(1000) }), message({}), message({ usage: usage(2500, 20) })];
    expect(usageTotal(messages)).toEqual({ context: 2500, input: 200, cacheRead: 10, cacheWrite: 2, output: 30 });
    expect(usageTotal([message({})])).toBeNull();
  });

  it.each<[string, Partial<Thread>, number, number, boolean]>([
    ["59 minutes idle", {}, 59, 1, false],
    ["60 minutes idle, large context", {}, 60, 1, true],
    ["60 minutes, context at the threshold", {}, 60, 0, false],
    ["another agent", { agent: "codex" }, 60, 1, false],
  ])("resume warning: %s", (_name, over, minutes, above, expected) => {
    const finishedAt = 1_000_000;
    const t = thread({
      agent: "claude",
      ...over,
      messages: [message({ role: "user", text: "hi" }), message({ role: "assistant", usage: usage(50_000 + above), finishedAt })],
    });
    expect(resumeWarning(t, finishedAt + minutes * 60_000, 50_000) !== null).toBe(expected);
  });

  it("no resume warning after a /compact", () => {
    const t = thread({
      agent: "claude",
      messages: [message({ role: "user", text: "/compact" }), message({ role: "assistant", usage: usage(90_000), finishedAt: 0 })],
    });
    expect(resumeWarning(t, 7_200_000, 50_000)).toBeNull();
  });
});

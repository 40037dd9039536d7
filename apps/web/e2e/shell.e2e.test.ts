import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeNative } from "./fake/native";
import { closeBrowser, openPage, type OpenedPage } from "./harness";

// The page-side client in a real browser, against the fake native side speaking the wire protocol.

let opened: OpenedPage;
let page: Page;
let fake: FakeNative;

// A 1×1 PNG.
const pixel = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

beforeAll(async () => {
  opened = await openPage({
    prepare: (native) => {
      native.files.set("/home/ann/pics/cat 1#.png", { body: pixel, contentType: "image/png" });
      native.files.set("/home/ann/pics/broken.png", { body: Buffer.from("not a picture"), contentType: "image/png" });
      native.on("detect_agent", ({ args }) => ({ kind: args.kind, installed: true, version: "1.0", signedIn: true, detail: "" }));
      native.on("get_thread", () => {
        throw "Chat not found";
      });
    },
  });
  ({ page, fake } = opened);
});

afterAll(async () => {
  await opened.context.close();
  await closeBrowser();
});

describe("commands", () => {
  it("round-trips calls, shares detections in flight, and logs failures with their thread", async () => {
    const answers = await page.evaluate(async () => {
      const { commands } = window.__bench.ipc;
      const [first, second] = await Promise.all([commands.detectAgent("codex"), commands.detectAgent("codex")]);
      const failure = await commands.getThread("t-1").catch((error: unknown) => error);
      return { same: first === second, version: first.version, failure };
    });
    expect(answers).toEqual({ same: true, version: "1.0", failure: "Chat not found" });
    expect(fake.callsOf("detect_agent")).toEqual([{ kind: "codex" }]);
    await expect.poll(() => fake.callsOf("log_renderer")).toEqual([
      { level: "warning", message: "get_thread failed: Chat not found", threadId: "t-1" },
    ]);
  });

  it("reaches the shell's plug-ins: version, dialogs and the opener", async () => {
    fake.dialogAnswers.push(["/home/ann/a.txt", "/home/ann/b.txt"], "/home/ann/plan.md");
    const results = await page.evaluate(async () => {
      const shell = window.__bench.shell;
      const refuse = (call: Promise<unknown>) => call.then(() => "opened", (error: unknown) => error);
      return {
        version: await shell.appVersion(),
        files: await shell.open({ multiple: true }),
        saved: await shell.save({ defaultPath: "plan.md", filters: [{ name: "Markdown", extensions: ["md"] }] }),
        cancelled: await shell.confirm("Clear chat?", { title: "Clear chat", kind: "warning" }),
        web: await refuse(shell.openUrl("https://example.org/")),
        file: await refuse(shell.openUrl("file:///etc/passwd")),
        refused: await refuse(shell.invoke("plugin:window|set_title", { title: "x" })),
      };
    });
    expect(results).toEqual({
      version: "26.11.10",
      files: ["/home/ann/a.txt", "/home/ann/b.txt"],
      saved: "/home/ann/plan.md",
      cancelled: false,
      web: "opened",
      file: "Not allowed to open url file:///etc/passwd",
      refused: "Command plugin:window|set_title not allowed by ACL",
    });
    expect(fake.callsOf("plugin:dialog|message")).toEqual([
      { message: "Clear chat?", title: "Clear chat", kind: "warning", buttons: "okCancel" },
    ]);
  });
});

describe("events and channels", () => {
  it("hands agent events to subscribers in order, until they stop listening", async () => {
    await page.evaluate(async () => {
      const seen: unknown[] = [];
      (window as unknown as { seen: unknown[] }).seen = seen;
      (window as unknown as { stop: () => void }).stop = await window.__bench.ipc.onAgentEvent((envelope) => seen.push(envelope));
    });
    const deltas = ["Hel", "lo", " there"].map((text) => ({ type: "textDelta", messageId: "m1", text }));
    await fake.playAgentEvents("t1", deltas);
    await page.evaluate(() => (window as unknown as { stop: () => void }).stop());
    await fake.playAgentEvents("t1", [{ type: "titleUpdated", title: "late" }]);
    const seen = await page.evaluate(() => (window as unknown as { seen: unknown[] }).seen);
    expect(seen).toEqual(deltas.map((event) => ({ threadId: "t1", event })));
  });

  it("delivers channel messages in sending order, also those that beat the command's answer", async () => {
    fake.on("watch_skills", async ({ args }) => {
      // The first change streams out before the command answers.
      const channel = Number(String(args.onChange).split(":")[1]);
      await fake.send(channel, [{ dir: "/s", skills: [{ name: "early" }] }]);
      return { dir: "/s", skills: [] };
    });
    const answer = await page.evaluate(async () => {
      const views: unknown[] = [];
      (window as unknown as { views: unknown[] }).views = views;
      return window.__bench.ipc.commands.watchSkills((view) => views.push(view));
    });
    expect(answer).toEqual({ dir: "/s", skills: [] });
    const channel = fake.channelOf("watch_skills", "onChange");
    const views = ["a", "b", "c"].map((name) => ({ dir: "/s", skills: [{ name }] }));
    await fake.send(channel, views, [2, 0, 1]);
    const received = await page.evaluate(() => (window as unknown as { views: { skills: { name: string }[] }[] }).views);
    expect(received.map((view) => view.skills[0].name)).toEqual(["early", "a", "b", "c"]);
  });

  it("passes file drags with their paths and device-pixel positions", async () => {
    const drop = { type: "drop", paths: ["/home/ann/notes.md"], position: { x: 200, y: 120 } };
    await fake.emit("drag-drop", { type: "over", position: { x: 10, y: 10 } });
    await fake.emit("drag-drop", drop);
    await expect.poll(() => page.getByTestId("drop").textContent()).toBe(JSON.stringify(drop));
  });
});

describe("previews", () => {
  const shown = (path: string) => page.locator(`[data-testid="preview"][data-path="${path}"] img`);

  it("allows each path once, shows it, and asks again after a failed load forgot it", async () => {
    const cat = "/home/ann/pics/cat 1#.png";
    await page.evaluate((path) => window.__bench.previewPaths.set([path, path]), cat);
    await expect.poll(() => shown(cat).count()).toBe(2);
    await expect.poll(() => shown(cat).first().evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
    expect(fake.callsOf("allow_preview")).toEqual([{ path: cat }]);

    // A picture that cannot be drawn forgets its path, so the next showing asks again.
    const broken = "/home/ann/pics/broken.png";
    const show = (paths: string[]) => page.evaluate((list) => window.__bench.previewPaths.set(list), paths);
    await show([broken]);
    await expect.poll(() => shown(broken).evaluate((img: HTMLImageElement) => img.complete)).toBe(true);
    expect(await shown(broken).evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(0);
    await show([]);
    await show([broken]);
    await expect.poll(() => fake.callsOf("allow_preview")).toEqual([{ path: cat }, { path: broken }, { path: broken }]);
  });
});

describe("the page itself", () => {
  it("boots from its own origin only, and offers the timing report only with profiling on", async () => {
    const plain = await openPage({ path: "/" });
    expect(await plain.page.title()).toBe("Quorbelin");
    expect(await plain.page.evaluate(() => typeof window.quorbelinReport)).toBe("undefined");
    expect(plain.foreignRequests).toEqual([]);
    expect(plain.pageErrors).toEqual([]);
    await plain.context.close();

    const profiled = await openPage({ path: "/", prepare: () => {} });
    await profiled.page.evaluate(() => localStorage.setItem("quorbelinProfile", "1"));
    await profiled.page.reload();
    const lines: string[] = [];
    profiled.page.on("console", (message) => lines.push(message.text()));
    // The report comes with the interface's start, which may run after the load event.
    await profiled.page.waitForFunction(() => typeof window.quorbelinReport === "function");
    await profiled.page.evaluate(() => window.quorbelinReport!());
    await expect.poll(() => lines.some((line) => /^DOMContentLoaded at \d+ms$/.test(line))).toBe(true);
    await profiled.context.close();
  });
});

import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { Approval, Message } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import type { FakeNative } from "./fake/native";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// The real page against an engine in memory: writing and sending in the composer, pasting and dropping
// files, the queue, approvals, questions, plan hand-off and the goal. Screenshots in both themes go to
// test-results/conversation/.

afterAll(() => closeBrowser());

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`conversation/${name}-${theme}.png`, await page.screenshot());
  }
}

interface Held {
  resolve: () => void;
  reject: (sentence: string) => void;
}

/** An engine with one project and one chat, whose "send_message" the test can hold. */
function chatEngine(messages: Message[] = [], fields: Parameters<typeof newThread>[1] = {}) {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.threads.push(newThread("t1", { title: "fix the build", projectId: app.id, messages, ...fields }));
  engine.state.lastThread = "t1";
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  const held: Held[] = [];
  let hold = false;
  let sent = 0;
  const install = (fake: FakeNative) => {
    engine.install(fake);
    fake
      .on("send_message", ({ args }) => {
        const message = newMessage(`sent${++sent}`, { text: String(args.text), attachments: args.attachments as Message["attachments"], createdAt: Date.now() });
        if (!hold) return message;
        return new Promise((resolve, reject) => held.push({ resolve: () => resolve(message), reject }));
      })
      .on("checkpoints", () => [])
      .on("list_files", () => [])
      .on("is_folder", () => true)
      .on("respond_approval", () => null)
      .on("steer_queued", () => null)
      .on("edit_queued", () => null)
      .on("resume_queued", () => null)
      .on("cancel_turn", () => null)
      .on("stop_goal", () => null)
      .on("set_thread_plan_mode", () => null)
      .on("clipboard_files", () => [])
      .on("paste_clipboard_image", () => null)
      .on("save_pasted_text", ({ args }) => ({ kind: "file", path: `/pasted/${String(args.text).length}.txt`, name: "Pasted text.txt" }))
      .on("attachment_for_path", ({ args }) => {
        const path = String(args.path);
        return { kind: /\.png$/u.test(path) ? "image" : "file", path, name: path.slice(path.lastIndexOf("/") + 1) };
      });
  };
  return { engine, app, held, install, holdSends: (on: boolean) => (hold = on) };
}

async function open(install: (fake: FakeNative) => void): Promise<OpenedPage> {
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare: install });
  await expect.poll(() => opened.page.getByTestId("chat-title").innerText()).toBe("Fix the build");
  return opened;
}

const editor = (page: Page) => page.locator(".composer-editor");

async function typeInComposer(page: Page, text: string): Promise<void> {
  await editor(page).click();
  await page.keyboard.type(text);
}

describe("composing and sending", () => {
  it("sends a heading line as typed, keeps text typed while the send was in flight, and empties only what was sent", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "# Fix the build");
    await shoot(page, "composer-heading");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("send_message").map((args) => args.text)).toEqual(["# Fix the build"]);
    await expect.poll(() => editor(page).innerText().then((text) => text.trim())).toBe("");

    chat.holdSends(true);
    await typeInComposer(page, "first part");
    await page.keyboard.press("Enter");
    await expect.poll(() => chat.held.length).toBe(1);
    await expect.poll(() => page.getByTestId("send-button").innerText()).toBe("Sending…");
    // Still editable while the send is in flight.
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("typed meanwhile");
    await shoot(page, "text-typed-while-sending");
    chat.held[0].resolve();
    await expect.poll(() => editor(page).innerText().then((text) => text.trim())).toBe("typed meanwhile");
    expect(fake.callsOf("send_message").at(-1)?.text).toBe("first part");

    // A refused send keeps the draft and shows the engine's sentence.
    await page.keyboard.press("Enter");
    await expect.poll(() => chat.held.length).toBe(2);
    chat.held[1].reject("This chat is still starting its turn; send again in a moment");
    await expect.poll(() => page.getByRole("alert").innerText()).toBe("This chat is still starting its turn; send again in a moment");
    expect((await editor(page).innerText()).trim()).toBe("typed meanwhile");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("pastes 9,999 characters as text and attaches 10,000 as a file; a file:// list attaches its files", async () => {
    const chat = chatEngine();
    const { page, fake, context } = await open(chat.install);
    await editor(page).click();
    const paste = (data: Record<string, string>) =>
      page.evaluate((entries) => {
        const transfer = new DataTransfer();
        for (const [type, value] of Object.entries(entries)) transfer.setData(type, value);
        const target = document.querySelector(".composer-editor")!;
        target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
      }, data);
    await paste({ "text/plain": "x".repeat(9_999) });
    await expect.poll(() => editor(page).innerText().then((text) => text.length)).toBe(9_999);
    expect(fake.callsOf("save_pasted_text")).toEqual([]);
    await paste({ "text/plain": "y".repeat(10_000) });
    await expect.poll(() => page.getByTestId("attachment-chip").innerText()).toContain("Pasted text.txt");
    expect(fake.callsOf("save_pasted_text")).toHaveLength(1);

    await paste({ "text/uri-list": "# copied\r\nfile:///home/ann/src/app/a%20b.rs\r\nfile:///tmp/shot.png\r\n", "text/plain": "" });
    await expect.poll(() => page.getByTestId("attachment-chip").count()).toBe(3);
    expect(fake.callsOf("attachment_for_path").map((args) => args.path)).toEqual(["/home/ann/src/app/a b.rs", "/tmp/shot.png"]);
    await shoot(page, "pasted-attachments");

    // A drop over the chat inserts mentions at the cursor instead.
    await fake.emit("drag-drop", { type: "drop", paths: ["/home/ann/src/app/src/main.rs"], position: { x: 600, y: 700 } });
    await expect.poll(() => editor(page).innerText()).toContain("@src/main.rs");
    await context.close();
  });
});

describe("approvals and questions", () => {
  const approval = (id: string, fields: Partial<Approval> = {}): Approval => ({
    id,
    title: "Run git status",
    detail: "git status --short",
    status: "pending",
    questions: [],
    answers: {},
    kind: "command",
    suggestions: ["git status"],
    auto: false,
    ...fields,
  });

  it("shows 1/2, offers the ways of allowing and adds the rule after the engine took the answer", async () => {
    const reply = newMessage("r1", { role: "assistant", status: "streaming", approvals: [approval("a1"), approval("a2", { title: "Run ls" })] });
    const chat = chatEngine([newMessage("m1", { text: "check the tree" }), reply]);
    const { page, fake, context, pageErrors } = await open(chat.install);
    const bar = page.getByRole("group", { name: "Approval request" });
    await expect.poll(() => bar.innerText()).toMatch(/Run git status[\s\S]*1\/2/);
    await bar.getByRole("button", { name: "More ways to allow" }).click();
    await expect.poll(() => page.getByRole("menu").innerText()).toMatch(/Allow once[\s\S]*Always allow in app[\s\S]*git status[\s\S]*Always allow everywhere/);
    await shoot(page, "approval-bar-menu");
    await page.getByRole("menuitem", { name: /Always allow in app/ }).click();
    await expect.poll(() => fake.callsOf("respond_approval")).toHaveLength(1);
    const [answer] = fake.callsOf("respond_approval");
    expect(answer).toMatchObject({ threadId: "t1", approvalId: "a1", allow: true, rule: { scope: { type: "project", projectId: chat.app.id } } });
    await expect.poll(() => chat.engine.state.settings.permissions.projects[chat.app.id]?.rules.map((rule) => rule.pattern)).toEqual(["git status"]);
    // A second click on the same approval sends nothing more.
    await bar.getByRole("button", { name: "Always allow in app" }).click();
    expect(fake.callsOf("respond_approval")).toHaveLength(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("keeps the secret form disabled until the engine reports the secret resolved, and offers rules under an allowed approval", async () => {
    const secret = approval("s1", { title: "GitHub token", detail: "The agent needs a token to push.", kind: undefined, suggestions: [], secret: { placeholder: "ghp_…", status: "pending" } });
    const allowed = approval("a3", { status: "allowed", auto: false, suggestions: ["git status"] });
    const autos = ["x1", "x2", "x3"].map((id) => approval(id, { title: "Read file", detail: "src/main.rs", status: "allowed", auto: true, suggestions: [] }));
    const reply = newMessage("r1", { role: "assistant", status: "streaming", approvals: [allowed, ...autos, secret] });
    const chat = chatEngine([newMessage("m1", { text: "push it" }), reply]);
    const { page, fake, context, pageErrors } = await open((native) => {
      chat.install(native);
      native.on("answer_secret", () => null);
    });
    const form = page.getByRole("form", { name: "GitHub token" });
    const field = form.getByLabel("GitHub token");
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.evaluate((input) => ["data-1p-ignore", "data-lpignore", "data-bwignore"].map((name) => input.hasAttribute(name)))).toEqual([true, true, true]);
    expect(await field.getAttribute("autocomplete")).toBe("off");
    expect(await form.getByRole("button", { name: "Save securely" }).isDisabled()).toBe(true);
    await field.fill("ghp_secret");
    await form.getByRole("button", { name: "Save securely" }).click();
    await expect.poll(() => fake.callsOf("answer_secret")).toEqual([{ threadId: "t1", approvalId: "s1", secret: "ghp_secret" }]);
    expect(await field.inputValue()).toBe("");
    expect(await form.getByRole("button", { name: "Decline" }).isDisabled()).toBe(true);
    await expect.poll(() => page.getByText("Auto-allowed ×3").count()).toBe(1);
    await shoot(page, "secret-form");
    await fake.playAgentEvents("t1", [{ type: "secretResolved", messageId: "r1", approvalId: "s1", status: "saved" }]);
    await expect.poll(() => page.getByText("· Saved").count()).toBe(1);

    await page.getByRole("button", { name: /^Allowed/ }).click();
    const menu = page.getByRole("menu", { name: "Approval rule" });
    await expect.poll(() => menu.innerText()).toMatch(/Always allow in app[\s\S]*Always allow everywhere/);
    await menu.getByRole("menuitem", { name: "Always allow everywhere" }).click();
    await expect.poll(() => chat.engine.state.settings.permissions.everywhere.rules.map((rule) => rule.pattern)).toContain("git status");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("answers a question typed in the composer", async () => {
    const asking = approval("q", {
      kind: undefined,
      suggestions: [],
      questions: [{ id: "k1", question: "Which branch?", header: "", multiSelect: false, options: [{ label: "main", description: "the default" }, { label: "dev", description: "" }] }],
    });
    const chat = chatEngine([newMessage("m1"), newMessage("r1", { role: "assistant", status: "streaming", approvals: [asking] })]);
    const { page, fake, context } = await open(chat.install);
    await expect.poll(() => page.getByRole("listbox", { name: "Choose a reply" }).innerText()).toContain("Which branch?");
    await page.getByRole("option", { name: /Submit my own response/ }).click();
    await typeInComposer(page, "release/2");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("respond_approval")).toEqual([{ threadId: "t1", approvalId: "q", allow: true, answers: { k1: ["release/2"] } }]);
    expect(fake.callsOf("send_message")).toEqual([]);
    await context.close();
  });
});

describe("queue, plan and goal", () => {
  it("edits, steers and removes a queued message", async () => {
    const chat = chatEngine([
      newMessage("m1", { text: "fix it" }),
      newMessage("r1", { role: "assistant", status: "streaming" }),
      newMessage("q1", { text: "then run the tests", queued: true }),
    ]);
    const { page, fake, context } = await open(chat.install);
    const strip = page.getByRole("region", { name: "Queued messages" });
    await expect.poll(() => strip.innerText()).toContain("then run the tests");
    await strip.getByRole("button", { name: "Edit queued message" }).click();
    await expect.poll(() => editor(page).innerText().then((text) => text.trim())).toBe("then run the tests");
    await shoot(page, "queued-edit");
    await editor(page).click();
    await page.keyboard.press("End");
    await page.keyboard.type(" twice");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("edit_queued")).toEqual([{ threadId: "t1", messageId: "q1", text: "then run the tests twice", attachments: [] }]);
    await strip.getByRole("button", { name: "Steer queued message" }).click();
    await expect.poll(() => fake.callsOf("steer_queued")).toEqual([{ threadId: "t1", messageId: "q1" }]);
    await strip.getByRole("button", { name: "Remove queued message" }).click();
    await expect.poll(() => fake.callsOf("remove_queued")).toEqual([{ threadId: "t1", messageId: "q1" }]);
    await context.close();
  });

  it("hands a ready plan to a new thread once, whatever the clicks", async () => {
    const plan = newMessage("r1", { role: "assistant", parts: [{ type: "plan", text: "# Split the parser\n1. Move the lexer" }] as Message["parts"] });
    const chat = chatEngine([newMessage("m1", { text: "plan it" }), plan], { planMode: true });
    const { page, fake, context } = await open(chat.install);
    await expect.poll(() => page.getByText("Plan ready").isVisible()).toBe(true);
    await shoot(page, "plan-ready");
    const button = page.getByRole("button", { name: "Implement in a new thread" });
    await button.evaluate((element: HTMLElement) => {
      element.click();
      element.click();
    });
    await expect.poll(() => fake.callsOf("send_message").length).toBe(1);
    expect(fake.callsOf("send_message")[0].text).toBe("PLEASE IMPLEMENT THIS PLAN:\n# Split the parser\n1. Move the lexer");
    await expect.poll(() => fake.callsOf("rename_thread").map((args) => args.title)).toEqual(["Implement Split the parser"]);
    await context.close();
  });

  it("stops, resumes and clears a goal", async () => {
    const goal = { objective: "Make CI green", status: "active" as const, startedAt: Date.now(), timeUsedSeconds: 75, tokensUsed: 12_345, tokenBudget: 100_000, checks: 2 };
    const chat = chatEngine([newMessage("m1", { text: "/goal Make CI green" }), newMessage("r1", { role: "assistant", status: "streaming" })], { goal });
    const { page, fake, context } = await open(chat.install);
    const strip = page.getByRole("region", { name: "Goal" });
    await expect.poll(() => strip.innerText()).toMatch(/Pursuing goal[\s\S]*12k \/ 100k tokens · 1m 15s · 2 checks/);
    await shoot(page, "goal-running");
    await strip.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => fake.callsOf("cancel_turn")).toEqual([{ threadId: "t1" }]);

    await fake.playAgentEvents("t1", [
      { type: "turnCompleted", messageId: "r1", status: "complete" },
      { type: "goalUpdated", goal: { ...goal, status: "paused" } },
    ]);
    await expect.poll(() => strip.innerText()).toContain("Goal paused");
    await strip.getByRole("button", { name: "Resume" }).click();
    await expect.poll(() => fake.callsOf("send_message").map((args) => args.text)).toEqual(["Continue the goal."]);
    await strip.getByRole("button", { name: "Clear goal" }).click();
    await expect.poll(() => fake.callsOf("stop_goal")).toEqual([{ threadId: "t1" }]);
    await context.close();
  });
});

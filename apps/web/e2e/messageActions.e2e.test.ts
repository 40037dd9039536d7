import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { Message } from "../src/ipc/types";
import { chatEngine, editor, open, shoot } from "./chat";
import { newMessage, newThread } from "./fake/engine";
import { closeBrowser } from "./harness";

// The real page against an engine in memory: a message's checkpoint puts the files back after the native
// question and refills the composer, a reply forks into a new chat, and a message is sent again. Without
// their actions the buttons are not drawn at all. Screenshots in both themes go to test-results/conversation/.

afterAll(() => closeBrowser());

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const at = Date.now() - 600_000;
const transcript: Message[] = [
  newMessage("u1", { text: "fix the login race", createdAt: at }),
  newMessage("r1", { role: "assistant", text: "The race is fixed: the session is locked while it refreshes.", createdAt: at + 1_000, finishedAt: at + 5_000 }),
  newMessage("u2", { text: "now add a test for it", createdAt: at + 10_000 }),
  newMessage("r2", { role: "assistant", text: "Added `login_race_test`.", createdAt: at + 11_000, finishedAt: at + 15_000 }),
];

const row = (page: Page, id: string) => page.locator(`[data-message-id="${id}"]`);

async function violations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector('[role="log"]'), {
      runOnly: { type: "rule", values: ["button-name", "aria-command-name", "nested-interactive", "aria-hidden-focus", "focus-order-semantics"] },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

describe("a message's checkpoint, fork and retry", () => {
  it("asks before restoring, puts the message into the empty composer, forks into a new chat and sends a message again", async () => {
    const chat = chatEngine(structuredClone(transcript));
    const { page, fake, context, pageErrors } = await open((native) => {
      chat.install(native);
      native
        .on("checkpoints", () => ["u1", "u2"])
        .on("restore_checkpoint", ({ args }) => {
          const thread = chat.engine.thread(String(args.threadId));
          thread.messages = thread.messages.slice(0, thread.messages.findIndex((message) => message.id === args.messageId));
          return structuredClone(thread);
        })
        .on("fork_thread", ({ args }) => {
          const from = chat.engine.thread(String(args.threadId));
          const end = from.messages.findIndex((message) => message.id === args.messageId);
          const fork = newThread("fork1", { title: "fix the build (fork)", projectId: from.projectId, messages: structuredClone(from.messages.slice(0, end + 1)), createdAt: Date.now() });
          chat.engine.state.threads.unshift(fork);
          return structuredClone(fork);
        });
    });
    await expect.poll(() => row(page, "u1").getByRole("button", { name: "Restore" }).count()).toBe(1);
    expect(await row(page, "r2").getByRole("button").allInnerTexts()).toEqual(expect.arrayContaining(["Retry", "Fork"]));
    expect(await violations(page)).toEqual([]);
    // The actions are plain buttons in the tab order.
    expect(await page.getByRole("log").getByRole("button", { name: /^(Restore|Retry|Fork)$/ }).evaluateAll((buttons) => buttons.map((button) => (button as HTMLElement).tabIndex))).toEqual([0, 0, 0, 0, 0, 0]);
    await shoot(page, "message-actions");

    // Retry, pressed with the keyboard, sends the message before the reply as it was sent.
    await row(page, "r2").getByRole("button", { name: "Retry" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("send_message").map((args) => args.text)).toEqual(["now add a test for it"]);

    // Cancel in the native question restores nothing.
    await row(page, "u1").getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message").length).toBe(1);
    expect(fake.callsOf("plugin:dialog|message")[0]).toMatchObject({ title: "Restore checkpoint", kind: "warning", buttons: "okCancel" });
    expect(String(fake.callsOf("plugin:dialog|message")[0].message)).toMatch(/^Put the project's files back as they were before this message\?/);
    expect(fake.callsOf("restore_checkpoint")).toEqual([]);

    // OK puts the files back, removes the message and the later ones, and refills the empty composer.
    fake.dialogAnswers.push(true);
    await row(page, "u2").getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => fake.callsOf("restore_checkpoint")).toEqual([{ threadId: "t1", messageId: "u2" }]);
    await expect.poll(() => editor(page).innerText().then((text) => text.trim())).toBe("now add a test for it");
    await expect.poll(() => row(page, "u2").count()).toBe(0);
    await shoot(page, "restored");

    // Fork at the first reply opens the new chat ending at that reply.
    await row(page, "r1").getByRole("button", { name: "Fork" }).click();
    await expect.poll(() => fake.callsOf("fork_thread")).toEqual([{ threadId: "t1", messageId: "r1" }]);
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix the build (fork)");
    await expect.poll(() => page.locator("[data-message-id]").evaluateAll((rows) => rows.map((element) => element.getAttribute("data-message-id")))).toEqual(["u1", "r1"]);
    await shoot(page, "forked");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("draws no Restore, Retry or Fork in a subagent's read-only thread, and no Restore without checkpoints", async () => {
    const chat = chatEngine(structuredClone(transcript), { parent: { threadId: "gone", toolId: "task1" } });
    const { page, context, pageErrors } = await open((native) => {
      chat.install(native);
      native.on("checkpoints", () => ["u1", "u2"]);
    });
    await expect.poll(() => row(page, "r2").innerText()).toContain("login_race_test");
    for (const name of ["Restore", "Retry", "Fork"]) expect(await page.getByRole("log").getByRole("button", { name }).count()).toBe(0);
    await shoot(page, "subagent-no-actions");
    await context.close();

    // A chat whose checkpoint query fails still forks and retries, but offers no Restore.
    const plain = chatEngine(structuredClone(transcript));
    const second = await open((native) => {
      plain.install(native);
      native.on("checkpoints", () => {
        throw "Chat not found";
      });
    });
    await expect.poll(() => row(second.page, "r2").getByRole("button", { name: "Fork" }).count()).toBe(1);
    expect(await second.page.getByRole("log").getByRole("button", { name: "Restore" }).count()).toBe(0);
    expect(second.fake.callsOf("checkpoints").length).toBeGreaterThan(0);
    expect([...pageErrors, ...second.pageErrors]).toEqual([]);
    await second.context.close();
  });
});

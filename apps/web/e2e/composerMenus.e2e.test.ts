import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { chatEngine, editor, open, shoot as shootBoth, typeInComposer } from "./chat";
import { closeBrowser } from "./harness";

// The composer's suggestion menus, task lists and tables, and files dropped where the pointer is.
// Screenshots in both themes go to test-results/composer/.

afterAll(() => closeBrowser());

const shoot = (page: Page, name: string) => shootBoth(page, name, "composer");
const options = (page: Page, list: string) => page.getByRole("listbox", { name: list }).getByRole("option").allInnerTexts();
const activeOption = (page: Page, list: string) => page.getByRole("listbox", { name: list }).locator("[aria-selected=true]").innerText();
const emptied = (page: Page) => expect.poll(() => editor(page).innerText().then((text) => text.trim())).toBe("");
const sent = (fake: { callsOf: (name: string) => Record<string, unknown>[] }) => fake.callsOf("send_message").map((args) => args.text);

describe("the file menu", () => {
  it("offers folders first, goes into a folder on Tab and inserts the picked file as a mention", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open((native) => {
      chat.install(native);
      native.on("list_files", () => ["src/main.rs", "src/app/mod.rs", "README.md"]);
    });
    await typeInComposer(page, "mail@src");
    expect(await page.getByRole("listbox", { name: "Files" }).count()).toBe(0);
    await page.keyboard.press("Control+a");
    await page.keyboard.type("see @src");
    await expect.poll(() => options(page, "Files")).toEqual(["src/", "src/app/", "src/main.rs", "src/app/mod.rs"]);
    await shoot(page, "file-menu");
    await page.keyboard.press("Tab");
    await expect.poll(() => editor(page).innerText()).toBe("see @src/");
    await expect.poll(() => options(page, "Files")).toEqual(["src/", "src/app/", "src/main.rs", "src/app/mod.rs"]);
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => activeOption(page, "Files")).toBe("src/app/mod.rs");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor(page).locator("[data-mention]").innerText()).toBe("@src/main.rs");
    expect(await page.getByRole("listbox", { name: "Files" }).count()).toBe(0);
    await page.keyboard.type("and @zz");
    await expect.poll(() => page.getByRole("listbox", { name: "Files" }).innerText()).toBe("No matching files");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("listbox", { name: "Files" }).count()).toBe(0);
    // With no items Enter is not the menu's: the message goes as typed.
    await page.keyboard.press("Enter");
    await expect.poll(() => sent(fake)).toEqual(["see @src/main.rs and @zz"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("the command menu", () => {
  const provided = { slashCommands: [{ name: "review", description: "Review the diff" }, { name: "claude:internal", description: null }, { name: "/model", description: null }] };

  it("offers the interface's and the agent's commands, inserts a chip and sends a local command as typed", async () => {
    const chat = chatEngine([], provided);
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "/");
    await expect.poll(() => options(page, "Slash commands")).toEqual([
      "/model\nSwitch the response model for this chat",
      "/plan\nSwitch this chat into plan mode",
      "/default\nSwitch this chat back to normal mode",
      "/goal\nKeep working until a condition is met",
      "/new\nStart a fresh chat in this project",
      "/clear\nDelete this chat's messages and start the agent fresh",
      "/compact\nSummarise the conversation to free context",
      "/review\nReview the diff",
    ]);
    await shoot(page, "command-menu");
    await page.keyboard.type("rev");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor(page).locator("[data-slash-command]").innerText()).toBe("/review");
    await page.keyboard.type("the tests");
    await page.keyboard.press("Enter");
    await expect.poll(() => sent(fake)).toEqual(["/review the tests"]);
    await emptied(page);

    // "/model" typed in full: Enter is not the menu's, so the chat carries the command out.
    await page.keyboard.type("/model");
    await expect.poll(() => activeOption(page, "Slash commands")).toContain("/model");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("dialog", { name: "Choose model" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(sent(fake)).toEqual(["/review the tests"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("picks skills and agents with the mouse as chips, and carries a picked local command out", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open((native) => {
      chat.install(native);
      native.on("list_agents", () => [{ name: "reviewer", title: null, description: "Reviews changes", model: null, primary: false, path: "/agents/reviewer.md" }]);
    });
    await typeInComposer(page, "use $");
    await expect.poll(() => options(page, "Skills")).toEqual(["$deploy\nSkill"]);
    await page.getByRole("option", { name: /deploy/ }).click();
    await expect.poll(() => editor(page).locator("[data-skill-command]").innerText()).toBe("$deploy");
    await page.keyboard.type("with &re");
    await expect.poll(() => options(page, "Agents")).toEqual(["&reviewer\nReviews changes"]);
    await shoot(page, "agent-menu");
    await page.getByRole("option", { name: /reviewer/ }).click();
    await expect.poll(() => editor(page).locator("[data-agent-command]").innerText()).toBe("&reviewer");
    await page.keyboard.type("&nobody");
    await expect.poll(() => page.getByRole("listbox", { name: "Agents" }).count()).toBe(0);
    await page.keyboard.press("Enter");
    await expect.poll(() => sent(fake)).toEqual(["use $deploy with &reviewer &nobody"]);
    await emptied(page);

    await page.keyboard.type("/pl");
    await page.getByRole("option", { name: /^\/plan/ }).click();
    await expect.poll(() => fake.callsOf("set_thread_plan_mode")).toEqual([{ id: "t1", on: true }]);
    await emptied(page);
    expect(sent(fake)).toHaveLength(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("lists, tables and drops", () => {
  it("continues a task list on Shift+Enter, leaves it from an empty item and shows a table", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "[ ] write it");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("test it");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("then this");
    await expect.poll(() => editor(page).locator("ul[data-type=taskList] > li").count()).toBe(2);
    await editor(page).locator("ul[data-type=taskList] > li input").first().check();
    await page.keyboard.press("Enter");
    await expect.poll(() => sent(fake)).toEqual(["- [x] write it\n- [ ] test it\n\nthen this"]);

    await emptied(page);
    await context.addInitScript(() => localStorage.setItem("quorbelin.drafts", JSON.stringify({ t1: "| file | lines |\n| --- | --- |\n| a.ts | 12 |\n\n- [ ] check it" })));
    await page.reload();
    await expect.poll(() => editor(page).locator("table td").allInnerTexts()).toEqual(["a.ts", "12"]);
    await shoot(page, "table-and-tasks");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("inserts a dropped file as a mention where the pointer is", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "first second");
    // The point just inside the start of "second", in the window's physical pixels.
    const point = await editor(page).evaluate((element) => {
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      const text = walker.nextNode() as Text;
      const range = document.createRange();
      range.setStart(text, 6);
      range.setEnd(text, 7);
      const box = range.getBoundingClientRect();
      return { x: (box.left + 1) * devicePixelRatio, y: (box.top + box.height / 2) * devicePixelRatio };
    });
    await page.keyboard.press("End");
    await fake.emit("drag-drop", { type: "over", paths: ["/home/ann/src/app/src/main.rs"], position: point });
    await fake.emit("drag-drop", { type: "drop", paths: ["/home/ann/src/app/src/main.rs", "/tmp/shot.png"], position: point });
    await expect.poll(() => editor(page).innerText()).toBe("first @src/main.rs shot.png second");
    await shoot(page, "dropped-mentions");
    await page.keyboard.press("Enter");
    await expect.poll(() => sent(fake)).toEqual(["first @src/main.rs ![shot.png](</tmp/shot.png>) second"]);
    expect(fake.callsOf("send_message")[0].attachments).toEqual([
      { kind: "file", path: "/home/ann/src/app/src/main.rs", name: "main.rs" },
      { kind: "image", path: "/tmp/shot.png", name: "shot.png" },
    ]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

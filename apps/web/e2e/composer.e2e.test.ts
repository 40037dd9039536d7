import { afterAll, describe, expect, it } from "vitest";
import { chatEngine, editor, open, shoot as shootBoth, typeInComposer } from "./chat";
import { closeBrowser } from "./harness";
import type { Page } from "playwright-core";

// The composer's editor in the real page: code blocks with their language picker and colouring, the
// Markdown look of lines, the formatting toolbar, attaching, the role picker and "/new". Screenshots in
// both themes go to test-results/composer/.

afterAll(() => closeBrowser());

const shoot = (page: Page, name: string) => shootBoth(page, name, "composer");

/** The page on a chat whose kept draft is `draft`. */
async function openWithDraft(draft: string) {
  const opened = await open(chatEngine().install);
  await opened.context.addInitScript((text) => localStorage.setItem("quorbelin.drafts", JSON.stringify({ t1: text })), draft);
  await opened.page.reload();
  return opened;
}

describe("code blocks", () => {
  it("colours a typed block, picks its language from the filtered list and sends the fence as typed", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "```rust ");
    await page.keyboard.type("fn main() {");
    // Shift+Enter stays in the code.
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("  let x = 1; }");
    await expect.poll(() => editor(page).locator("code.hljs .hljs-keyword").count()).toBeGreaterThan(0);
    const button = page.getByRole("button", { name: "Code language: rust" });
    await button.click();
    const filter = page.getByRole("textbox", { name: "Filter languages" });
    await expect.poll(() => filter.evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => page.getByRole("option", { name: "rust" }).getAttribute("aria-selected")).toBe("true");
    await page.keyboard.type("pyt");
    expect(await page.getByRole("listbox", { name: "Languages" }).getByRole("option").allInnerTexts()).toEqual(["python"]);
    await shoot(page, "code-block-picker");
    await page.keyboard.type("zz");
    await expect.poll(() => page.getByText("No matching languages").count()).toBe(1);
    // Escape closes the picker and gives the editor back, without stopping anything.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("listbox", { name: "Languages" }).count()).toBe(0);
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest(".composer-editor"))).toBe(true);
    await button.click();
    await page.getByRole("option", { name: "Plain text" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Code language: Plain text" }).count()).toBe(1);
    await expect.poll(() => editor(page).locator("code.hljs .hljs-keyword").count()).toBe(0);
    await page.getByRole("button", { name: "Code language: Plain text" }).click();
    await page.getByRole("option", { name: "javascript", exact: true }).click();
    await expect.poll(() => editor(page).locator("code.hljs .hljs-keyword").count()).toBeGreaterThan(0);
    await shoot(page, "code-block");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("send_message").map((args) => args.text)).toEqual(["```javascript\nfn main() {\n  let x = 1; }\n```"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("colours a long block only around the lines in view, following the scroll", async () => {
    const long = Array.from({ length: 2000 }, (_, i) => `let v${i} = ${i};`).join("\n");
    const { page, context, pageErrors } = await openWithDraft("```ts\n" + long + "\n```");
    const numbers = () => editor(page).locator("code.hljs .hljs-number").allInnerTexts().then((texts) => texts.map(Number));
    const seen = (n: number) => numbers().then((shown) => shown.includes(n));
    // The draft opens at its end, where the caret is.
    await expect.poll(() => seen(1999)).toBe(true);
    expect(await seen(0)).toBe(false);
    await editor(page).evaluate((el) => (el.scrollTop = 0));
    await expect.poll(() => seen(0)).toBe(true);
    // Halfway down, the lines there are coloured and the top ones are plain again.
    await editor(page).evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await expect.poll(() => seen(1000)).toBe(true);
    expect(await seen(0)).toBe(false);
    // Each line holds two coloured words, so the whole block would hold 4,000.
    expect(await editor(page).locator("code.hljs [class^='hljs-']").count()).toBeLessThan(500);
    await shoot(page, "code-block-long-scrolled");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("shows a 5,001-line block plain and a press outside closes the picker", async () => {
    const long = Array.from({ length: 5001 }, (_, i) => `let v${i} = ${i};`).join("\n");
    const { page, context, pageErrors } = await openWithDraft("```ts\n" + long + "\n```");
    await editor(page).locator("code.hljs").waitFor();
    expect(await editor(page).locator("code.hljs [class^='hljs-']").count()).toBe(0);
    await page.getByRole("button", { name: "Code language: ts" }).click();
    await page.getByRole("listbox", { name: "Languages" }).waitFor();
    await page.mouse.click(5, 5);
    await expect.poll(() => page.getByRole("listbox", { name: "Languages" }).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

const pixel = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const active = (page: Page) => page.evaluate(() => !!document.activeElement?.closest(".composer-editor"));

describe("focus, formatting and restored chips", () => {
  it("takes the focus on opening, is read-only while a send is in flight and takes the focus back after it", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await expect.poll(() => active(page)).toBe(true);
    chat.holdSends(true);
    await page.keyboard.type("ship it");
    await page.keyboard.press("Enter");
    await expect.poll(() => chat.held.length).toBe(1);
    await expect.poll(() => editor(page).getAttribute("contenteditable")).toBe("false");
    await page.keyboard.type("lost");
    chat.held[0].resolve();
    await expect.poll(() => editor(page).getAttribute("contenteditable")).toBe("true");
    await expect.poll(() => active(page)).toBe(true);
    expect((await editor(page).innerText()).trim()).toBe("");
    expect(fake.callsOf("send_message").map((args) => args.text)).toEqual(["ship it"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("toggles markers, code blocks and lists from the toolbar, and hides it when the composer is narrow", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    const bold = page.getByRole("button", { name: "Bold", exact: true });
    await typeInComposer(page, "make it bold");
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("Shift+ArrowLeft");
    await page.keyboard.press("Shift+ArrowLeft");
    await bold.click();
    await expect.poll(() => bold.getAttribute("aria-pressed")).toBe("true");
    await expect.poll(() => active(page)).toBe(true);
    await expect.poll(() => editor(page).locator(".composer-md-bold").innerText()).toBe("bold");
    await shoot(page, "formatting-bold");
    await page.getByRole("button", { name: "Italic" }).click();
    await page.getByRole("button", { name: "Italic" }).click();
    await bold.click();
    await expect.poll(() => bold.getAttribute("aria-pressed")).toBe("false");
    await page.getByRole("button", { name: "Code block" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Code language: Plain text" }).count()).toBe(1);
    await expect.poll(() => page.getByRole("button", { name: "Code block" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Code block" }).click();
    await page.getByRole("button", { name: "Bullet list" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Bullet list" }).getAttribute("aria-pressed")).toBe("true");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("send_message").map((args) => args.text)).toEqual(["- make it bold"]);
    await page.setViewportSize({ width: 900, height: 800 });
    await expect.poll(() => page.getByRole("toolbar", { name: "Formatting" }).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("makes chips of a recalled message's skill and file mention", async () => {
    const chat = chatEngine();
    const { page, context, pageErrors } = await open((fake) => {
      chat.install(fake);
      fake.on("list_files", () => ["src/main.rs", "README.md"]);
    });
    await typeInComposer(page, "use $deploy on @src/main.rs and @nothing.rs");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await editor(page).innerText()).trim()).toBe("");
    // The composer empties as the send starts but stays read-only until it is answered; a key pressed
    // before then is not the composer's.
    await expect.poll(() => editor(page).getAttribute("contenteditable")).toBe("true");
    await expect.poll(() => active(page)).toBe(true);
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => editor(page).locator("[data-skill-command]").count()).toBe(1);
    await expect.poll(() => editor(page).locator("[data-mention]").innerText()).toBe("@src/main.rs");
    expect(await editor(page).innerText()).toContain("@nothing.rs");
    await shoot(page, "restored-chips");
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("attachments, agent role and /new", () => {
  it("attaches folders and pictures from the dialog, with a preview that falls back to the icon", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open((fake) => {
      chat.install(fake);
      fake.files.set("/home/ann/pics/cat.png", { body: pixel, contentType: "image/png" });
      fake.files.set("/home/ann/pics/broken.png", { body: Buffer.from("not a picture"), contentType: "image/png" });
      fake.on("attachment_for_path", ({ args }) => {
        const path = String(args.path);
        const name = path.replace(/\/$/u, "").slice(path.replace(/\/$/u, "").lastIndexOf("/") + 1);
        return { kind: path.endsWith(".png") ? "image" : "folder", path, name };
      });
    });
    fake.dialogAnswers.push(["/home/ann/src/app/docs"], ["/home/ann/pics/cat.png", "/home/ann/pics/broken.png"]);
    await page.getByRole("button", { name: "Attach folders" }).click();
    await expect.poll(() => page.getByTestId("attachment-chip").count()).toBe(1);
    expect(fake.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: true, multiple: true });
    expect(await page.getByTestId("attachment-chip").innerText()).toContain("docs");
    await page.getByRole("button", { name: "Attach files" }).click();
    await expect.poll(() => page.getByTestId("attachment-chip").count()).toBe(3);
    expect(fake.callsOf("plugin:dialog|open")[1]).toMatchObject({ directory: false, multiple: true });
    const cat = page.getByTestId("attachment-chip").filter({ hasText: "cat.png" }).locator("img");
    await expect.poll(() => cat.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
    await expect.poll(() => page.getByTestId("attachment-chip").filter({ hasText: "broken.png" }).locator("img").count()).toBe(0);
    await shoot(page, "attachment-chips");
    await page.getByRole("button", { name: "Remove docs" }).click();
    await expect.poll(() => page.getByTestId("attachment-chip").count()).toBe(2);
    await typeInComposer(page, "these");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("send_message").length).toBe(1);
    // The sent picture shows as itself in the transcript.
    await expect.poll(() => page.getByRole("img", { name: "cat.png" }).evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("picks the chat's agent, shows a failed edit in the menu and a failed list as an alert", async () => {
    const chat = chatEngine();
    let listFails = false;
    const { page, fake, context, pageErrors } = await open((fake) => {
      chat.install(fake);
      fake
        .on("list_agents", () => {
          if (listFails) throw "The agents folder cannot be read";
          return [
            { name: "reviewer", title: null, description: "Reviews changes", model: null, primary: false, path: "/agents/reviewer.md" },
            { name: "writer", title: null, description: null, model: null, primary: false, path: "/agents/writer.md" },
          ];
        })
        .on("open_agent", () => {
          throw "No editor is set up for agent files";
        })
        .on("set_thread_role", () => null);
    });
    await page.getByRole("button", { name: "Agent: none" }).click();
    const menu = page.getByRole("menu", { name: "Agent" });
    await expect.poll(() => menu.getByRole("menuitemradio").allInnerTexts()).toEqual(["No agent", "reviewer\nReviews changes", "writer"]);
    expect(await menu.getByRole("menuitemradio", { name: "No agent" }).getAttribute("aria-checked")).toBe("true");
    await menu.getByRole("menuitemradio").nth(1).hover();
    await menu.getByRole("button", { name: "Edit reviewer" }).click();
    await expect.poll(() => menu.getByRole("alert").innerText()).toBe("No editor is set up for agent files");
    expect(fake.callsOf("open_agent")).toEqual([{ path: "/agents/reviewer.md", projectId: chat.app.id }]);
    await shoot(page, "role-picker");
    await menu.getByRole("menuitemradio").nth(1).click();
    await expect.poll(() => fake.callsOf("set_thread_role")).toEqual([{ id: "t1", role: "reviewer" }]);
    await expect.poll(() => page.getByRole("button", { name: "Agent: reviewer" }).count()).toBe(1);
    listFails = true;
    await page.getByRole("button", { name: "Agent: reviewer" }).click();
    await expect.poll(() => page.getByRole("menu", { name: "Agent" }).getByRole("alert").innerText()).toBe("Could not load agents.");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("starts a fresh chat in the project on /new and sends nothing", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open(chat.install);
    await typeInComposer(page, "/new");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.callsOf("create_thread").length).toBe(1);
    expect(fake.callsOf("create_thread")[0].request).toMatchObject({ projectId: chat.app.id });
    expect(fake.callsOf("send_message")).toEqual([]);
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("New task");
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

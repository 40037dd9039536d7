import { afterAll, describe, expect, it } from "vitest";
import { chatEngine, editor, open, typeInComposer } from "./chat";
import { closeBrowser, writeOutput } from "./harness";
import type { Page } from "playwright-core";

// The composer's editor in the real page: code blocks with their language picker and colouring, the
// Markdown look of lines, the formatting toolbar, attaching, the role picker and "/new". Screenshots in
// both themes go to test-results/composer/.

afterAll(() => closeBrowser());

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`composer/${name}-${theme}.png`, await page.screenshot());
  }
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

  it("shows a 5,001-line block plain and a press outside closes the picker", async () => {
    const chat = chatEngine();
    const { page, context, pageErrors } = await open(chat.install);
    const long = Array.from({ length: 5001 }, (_, i) => `let v${i} = ${i};`).join("\n");
    await context.addInitScript((text) => localStorage.setItem("quorbelin.drafts", JSON.stringify({ t1: text })), "```ts\n" + long + "\n```");
    await page.reload();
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

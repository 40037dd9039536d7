import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";

// Copying from a reply and pasting into the composer in Chromium over the fake native layer: the copy
// handler's clipboard carries the reply's Markdown back into the composer, and pasted code becomes a
// code block whose language the page's own detection worker fills in.

afterAll(() => closeBrowser());

async function openChat() {
  const engine = new FakeEngine();
  const thread = newThread("chat", {
    title: "Login race",
    messages: [
      newMessage("u", { text: "Where is the race?" }),
      newMessage("a", { role: "assistant", text: "The race is in **the session store**, see [the notes](https://en.wikipedia.org/wiki/Heat_(1995_film))." }),
    ],
  });
  engine.state.threads.push(thread);
  engine.state.lastThread = thread.id;
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare: (fake) => engine.install(fake) });
  opened.fake.on("clipboard_editor_data", () => null);
  await expect.poll(() => opened.page.locator("[aria-label=Reply] [data-markdown] strong").count()).toBe(1);
  return opened;
}

/** Copies the reply's paragraph from before `from` to after `to` and pastes what the copy wrote into the composer. */
function copyAndPaste(page: Page, from: string, to: string): Promise<void> {
  return page.evaluate(
    ([start, end]) => {
      const paragraph = document.querySelector("[aria-label=Reply] [data-markdown] p")!;
      const range = document.createRange();
      range.setStartBefore(paragraph.querySelector(start)!);
      range.setEndAfter(paragraph.querySelector(end)!);
      const selection = document.getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
      const copy = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      paragraph.dispatchEvent(copy);
      const editor = document.querySelector<HTMLElement>(".composer-editor")!;
      editor.focus();
      editor.dispatchEvent(new ClipboardEvent("paste", { clipboardData: copy.clipboardData, bubbles: true, cancelable: true }));
    },
    [from, to],
  );
}

function pasteText(page: Page, text: string): Promise<void> {
  return page.evaluate((value) => {
    const editor = document.querySelector<HTMLElement>(".composer-editor")!;
    editor.focus();
    const data = new DataTransfer();
    data.setData("text/plain", value);
    editor.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

const composerText = (page: Page) => page.evaluate(() => document.querySelector<HTMLElement>(".composer-editor")!.innerText.trim());

describe("the clipboard between a reply and the composer", () => {
  it("pastes a copied bold part and link back as their Markdown", async () => {
    const { page, context, pageErrors } = await openChat();
    await copyAndPaste(page, "strong", "a");
    await expect.poll(() => composerText(page)).toBe("**the session store**, see [the notes](https://en.wikipedia.org/wiki/Heat_%281995_film%29)");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("makes pasted code a code block whose language the detection worker guesses", async () => {
    const { page, context, pageErrors } = await openChat();
    await pasteText(page, "import os\n\ndef main():\n    for name in os.listdir('.'):\n        print(name)\n\nif __name__ == '__main__':\n    main()");
    await expect.poll(() => page.locator(".composer-editor pre").count()).toBe(1);
    await expect.poll(() => page.getByRole("button", { name: "Code language: python" }).count(), { timeout: 30_000 }).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { Thread } from "../src/ipc/types";
import { FakeEngine, newMessage } from "./fake/engine";
import { bigCodeThread, generatedThread, longMessagesThread, markdownThread, rustSample, stepsThread } from "../src/testbench/transcripts";
import { closeBrowser, openPage, untilAtRest, writeOutput, type OpenedPage } from "./harness";

// The transcript in the real page against an engine in memory: folded steps, long messages, Markdown,
// code colouring, copies, scrolling and streaming. Screenshots in both themes go to
// test-results/transcript/.

afterAll(() => closeBrowser());

async function openThread(thread: Thread, reducedMotion: "reduce" | "no-preference" = "reduce"): Promise<OpenedPage> {
  const engine = new FakeEngine();
  engine.state.threads.push(thread);
  engine.state.lastThread = thread.id;
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion, prepare: (fake) => engine.install(fake) });
  await expect.poll(() => opened.page.locator('[role=log][data-settled="true"]').count()).toBe(1);
  return opened;
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`transcript/${name}-${theme}.png`, await page.screenshot());
  }
}

/** What copying the selection between two elements puts on the clipboard as plain text. */
function copied(page: Page, from: string, to: string): Promise<string> {
  return page.evaluate(
    ([start, end]) => {
      const range = document.createRange();
      range.setStartBefore(document.querySelector(start)!);
      range.setEndAfter(document.querySelector(end)!);
      const selection = document.getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
      const event = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      document.querySelector(start)!.dispatchEvent(event);
      return event.defaultPrevented ? event.clipboardData!.getData("text/plain") : "(browser copy)";
    },
    [from, to],
  );
}

describe("a finished reply", () => {
  it("folds its three steps under the time it worked and opens them", async () => {
    const { page, context } = await openThread(stepsThread());
    const summary = page.getByRole("button", { name: "Worked for 42s, 3 steps" });
    await expect.poll(() => summary.count()).toBe(1);
    expect(await page.getByText("make check -j4").count()).toBe(0);
    await shoot(page, "steps-folded");
    await summary.click();
    await expect.poll(() => page.getByRole("button", { name: "Worked for 42s, Hide steps" }).count()).toBe(1);
    expect(await page.getByText("Failed: make check -j4").count()).toBe(1);
    expect(await page.getByText("40 passed").count()).toBe(1);
    expect(await page.getByText("2 failed").count()).toBe(1);
    // The person's own text shows its mentions as chips.
    expect(await page.locator(".chip").allInnerTexts()).toEqual(["$review-code", "@src/app.ts"]);
    await shoot(page, "steps-open");
    await context.close();
  });
});

describe("long messages", () => {
  it("collapse by characters and by lines", async () => {
    const { page, context } = await openThread(longMessagesThread());
    await expect.poll(() => page.getByRole("button", { name: /^Show full message \(3\dk characters\)$/ }).count()).toBe(1);
    const byLines = page.locator('[data-message-id="u2"] [data-markdown]');
    expect((await byLines.innerText()).match(/^line \d+/gm)).toHaveLength(40);
    await shoot(page, "long-by-lines");
    await page.getByRole("button", { name: /^Show full message \(3\dk characters\)$/ }).click();
    await expect.poll(async () => (await byLines.innerText()).match(/^line \d+/gm)?.length).toBe(500);
    expect(await page.getByRole("button", { name: "Show less" }).count()).toBe(1);
    await page.locator('[data-message-id="u1"]').scrollIntoViewIfNeeded();
    await expect.poll(() => page.getByRole("button", { name: "Show full message (25k characters)" }).count()).toBe(1);
    expect((await page.locator('[data-message-id="u1"] [data-markdown]').innerText()).length).toBeLessThanOrEqual(20_000);
    await context.close();
  });
});

describe("Markdown", () => {
  it("opens links through the shell, keeps traps and images as text and renders maths and code", async () => {
    const opened = await openThread(markdownThread());
    const { page, fake, foreignRequests, context } = opened;
    const url = page.url();
    await page.getByRole("link", { name: "a link" }).click();
    await expect.poll(() => fake.calls.filter((call) => call.cmd === "open_url").map((call) => call.args.url)).toEqual(["https://example.org/docs"]);
    expect(page.url()).toBe(url);
    expect(await page.getByRole("link", { name: "a trap" }).count()).toBe(0);
    expect(await page.getByText("a diagram of the build").count()).toBe(1);
    expect(await page.locator("img").count()).toBe(0);
    expect(await page.getByText("$5 and $10 are prices").count()).toBe(1);
    expect(await page.locator(".katex").first().getAttribute("data-tex")).toBe("x^2");
    await expect.poll(() => page.locator('[data-code="rust"] .hljs-keyword').count()).toBeGreaterThan(0);
    expect(await page.locator('[data-code="rust"] .hljs-number').first().innerText()).toBe("42");
    expect(await page.locator('[data-code="rust"] pre').innerText()).toBe(rustSample);
    expect(foreignRequests).toEqual([]);
    await shoot(page, "markdown");

    expect(await copied(page, "[aria-label=Reply] [data-markdown] p", "[aria-label=Reply] [data-markdown] p:nth-of-type(2)")).toBe(
      "First paragraph with a link and a trap.\n\nSecond paragraph: $5 and $10 are prices; x^2 is maths. a diagram of the build",
    );
    expect(await copied(page, "[data-markdown] ul", "[data-markdown] ul")).toBe("one item\ntwo item");
    expect(await copied(page, "[data-markdown] table", "[data-markdown] table")).toBe("a\tb\n1\t2");
    expect(await copied(page, ".katex-display", ".katex-display")).toBe("\\frac{a}{b}");
    expect(await copied(page, '[data-code="rust"] code', '[data-code="rust"] code')).toBe("(browser copy)");
    await context.close();
  });

  it("leaves a 6,000-line block plain, and colours a short one after it", async () => {
    const thread = bigCodeThread();
    const reply = thread.messages.find((message) => message.id === "r1")!;
    reply.text += "\n\n```rust\nlet small = 1;\n```";
    reply.parts = [{ type: "text", text: reply.text }];
    const { page, context } = await openThread(thread);
    const [big, small] = [page.locator("[data-code=rust]").first(), page.locator("[data-code=rust]").nth(1)];
    // Blocks are coloured in turn, in the order they appear: once the short one is coloured, the long
    // one has had its turn.
    await expect.poll(() => small.locator("[class^=hljs-]").count()).toBeGreaterThan(0);
    expect(await big.locator("[class^=hljs-]").count()).toBe(0);
    expect((await big.locator("pre").textContent())!.split("\n")).toHaveLength(6_000);
    await context.close();
  });
});

describe("scrolling", () => {
  it("shows a long thread only once it rests at its end, and scrolls on a send but not while a reply grows", async () => {
    const thread = generatedThread("long", 2_000);
    thread.messages.push(newMessage("live", { role: "assistant", status: "streaming", createdAt: Date.now(), text: "", parts: [] }));
    const { page, fake, context } = await openThread(thread);
    const log = page.locator("[role=log]");
    const list = `[...document.querySelectorAll("[role=log] *")].find((element) => element.scrollHeight > element.clientHeight + 10 && getComputedStyle(element).overflowY !== "visible")`;
    const scroller = () =>
      page.evaluate<{ fromEnd: number; top: number }>(`(() => {
        const list = ${list};
        return { fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight, top: list.scrollTop };
      })()`);
    expect(await log.evaluate((element) => getComputedStyle(element).visibility)).toBe("visible");
    expect((await scroller()).fromEnd).toBeLessThan(80);
    await shoot(page, "long-thread-end");

    await log.hover();
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -2_000);
    await expect.poll(() => page.getByRole("button", { name: "Jump to latest message" }).count()).toBe(1);
    const up = (await scroller()).top;
    // The new title is applied in the same flush as the text, or a later one: once it shows, the page
    // has rendered the text, and the list has done what it does about it once its scroll stays put.
    await fake.playAgentEvents("long", [
      { type: "textDelta", messageId: "live", text: "more words arrive" },
      { type: "titleUpdated", title: "Still a long chat" },
    ]);
    await expect.poll(() => page.getByText("Still a long chat").count()).toBeGreaterThan(0);
    await untilAtRest(page, "the transcript's scroll position", `${list}.scrollTop`);
    expect(Math.abs((await scroller()).top - up)).toBeLessThan(5);

    await fake.playAgentEvents("long", [{ type: "messageStarted", message: newMessage("sent", { role: "user", text: "Next please", createdAt: Date.now() + 1 }) }]);
    await expect.poll(async () => (await scroller()).fromEnd, { timeout: 5_000 }).toBeLessThan(80);
    await context.close();
  }, 60_000);
});

describe("a very long thread", () => {
  it("holds its latest rows and reaches earlier ones as the person scrolls up, keeping the view in place", async () => {
    const opened = await openPage();
    const { page, context } = opened;
    await page.evaluate(() => window.__bench.transcriptThread.set(window.__bench.generatedThread("long", 2_500)));
    await expect.poll(() => page.locator('[role=log][data-settled="true"]').count()).toBe(1);
    // The scroller, and where a message's row sits in it (null while the list has no row for it).
    const rowTop = (id: string) =>
      page.evaluate((wanted) => {
        const list = [...document.querySelectorAll("[role=log] *")].find((element) => element.scrollHeight > element.clientHeight + 10 && getComputedStyle(element).overflowY !== "visible") as HTMLElement;
        const row = document.querySelector(`[data-message-id="${wanted}"]`);
        return row ? row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop : null;
      }, id);
    const toTop = () =>
      page.evaluate(() => {
        const list = [...document.querySelectorAll("[role=log] *")].find((element) => element.scrollHeight > element.clientHeight + 10 && getComputedStyle(element).overflowY !== "visible") as HTMLElement;
        list.scrollTop = 0;
        list.dispatchEvent(new Event("scroll"));
      });
    expect(await page.locator('[data-message-id="m2499"]').count()).toBe(1);

    // At the top of the rows held: the oldest of them is m1500, and the ones before it come in above it.
    await toTop();
    await expect.poll(() => page.locator('[data-message-id="m1500"]').count()).toBe(1);
    await expect.poll(() => page.locator('[data-message-id="m1499"]').count(), { timeout: 10_000 }).toBe(1);
    const shownAt = await page.evaluate(() => document.querySelector('[data-message-id="m1500"]')!.getBoundingClientRect().top);
    // Rows that came in are measured and the list keeps its place over the next frames.
    await untilAtRest(page, "the place of message m1500", `document.querySelector('[data-message-id="m1500"]')?.getBoundingClientRect().top ?? null`);
    // The row the person looked at stays where it was on the screen.
    expect(Math.abs((await page.evaluate(() => document.querySelector('[data-message-id="m1500"]')?.getBoundingClientRect().top ?? -1e6)) - shownAt)).toBeLessThan(120);
    expect(await rowTop("m1500")).toBeGreaterThan(0);

    // Further up, the very first message.
    await expect
      .poll(async () => {
        await toTop();
        return page.locator('[data-message-id="m0"]').count();
      }, { timeout: 20_000 })
      .toBe(1);
    expect(opened.pageErrors).toEqual([]);
    await context.close();
  }, 60_000);
});

describe("on the test bench", () => {
  async function bench(thread: Thread, reducedMotion: "reduce" | "no-preference" = "no-preference") {
    const opened = await openPage({ reducedMotion });
    await opened.page.evaluate((value) => window.__bench.transcriptThread.set(value), thread);
    await expect.poll(() => opened.page.locator('[role=log][data-settled="true"]').count()).toBe(1);
    return opened;
  }

  it("offers to quote a selection and hides the button when it goes", async () => {
    const { page, context } = await bench(markdownThread());
    const quote = page.getByRole("button", { name: "Quote" });
    const first = page.locator("[aria-label=Reply] [data-markdown] p").first();
    const box = (await first.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + box.height / 2);
    await page.mouse.up();
    await expect.poll(() => quote.count()).toBe(1);
    await shoot(page, "quote");
    await quote.click();
    await expect.poll(() => page.getByTestId("quoted").textContent()).toMatch(/^> First paragraph/);
    await page.evaluate(() => window.__bench.runShortcut("transcript.clearSelection"));
    await expect.poll(() => quote.count()).toBe(0);

    // The same through the transcript's keyboard commands.
    await page.evaluate(() => {
      window.__bench.quoted.set(null);
      window.__bench.runShortcut("transcript.selectAll");
      window.__bench.runShortcut("transcript.quoteSelection");
    });
    await expect.poll(() => page.getByTestId("quoted").textContent()).toMatch(/^> Show me\n>\n> First paragraph/);
    await context.close();
  });

  it("has the real detection worker guess Python and Go from the page's own model files", async () => {
    const { page, foreignRequests, context } = await openPage();
    const guess = (text: string) => page.evaluate((value) => window.__bench.guessLanguage(value), text);
    expect(await guess("import os\n\ndef main():\n    for name in os.listdir('.'):\n        print(name)\n\nif __name__ == '__main__':\n    main()\n")).toBe("python");
    expect(await guess('package main\n\nimport "fmt"\n\nfunc main() {\n\tfor i := 0; i < 3; i++ {\n\t\tfmt.Println(i)\n\t}\n}\n')).toBe("go");
    expect(foreignRequests).toEqual([]);
    await context.close();
  }, 60_000);
});

describe("streaming", () => {
  const deltas = Array.from({ length: 200 }, (_, index) => ({ type: "textDelta", messageId: "live", text: `word${index} ` }));
  const target = deltas.map((delta) => delta.text).join("").trim();

  function streamingThread(): Thread {
    const thread = stepsThread("stream");
    thread.messages.push(newMessage("u9", { role: "user", text: "Go on", createdAt: Date.now() - 1 }));
    return thread;
  }

  /** Plays 200 deltas 30 ms apart through the real event path, sampling the shown text as it grows. */
  async function stream(motion: "reduce" | "no-preference") {
    const opened = await openThread(streamingThread(), motion);
    await opened.fake.playAgentEvents("stream", [{ type: "messageStarted", message: newMessage("live", { role: "assistant", status: "streaming", createdAt: Date.now() }) }]);
    const samples: { text: string; fading: number }[] = [];
    let playing = true;
    const sampling = (async () => {
      while (playing) {
        samples.push(
          await opened.page.evaluate(() => {
            const reply = document.querySelector('[data-message-id="live"] [data-markdown]');
            const shown = reply?.querySelector("[aria-hidden=true]") ?? reply;
            return { text: shown?.textContent ?? "", fading: reply?.querySelectorAll(".stream-word-in").length ?? 0 };
          }),
        );
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })();
    await opened.fake.playAgentEvents("stream", deltas, 30);
    playing = false;
    await sampling;
    await opened.fake.playAgentEvents("stream", [{ type: "turnCompleted", messageId: "live", status: "complete" }]);
    await expect.poll(() => opened.page.locator('[data-message-id="live"] [data-markdown]').innerText()).toBe(target);
    return { opened, samples };
  }

  it("reveals 200 deltas progressively to exactly the target, new words fading in", async () => {
    const { opened, samples } = await stream("no-preference");
    const lengths = samples.map((sample) => sample.text.trim().length);
    expect(new Set(lengths.filter((length) => length > 0 && length < target.length)).size).toBeGreaterThan(5);
    for (const { text } of samples) expect(target.startsWith(text.trim())).toBe(true);
    expect(samples.some((sample) => sample.fading > 0)).toBe(true);
    await opened.context.close();
  }, 60_000);

  it("shows every delta at once under reduced motion", async () => {
    const { opened, samples } = await stream("reduce");
    expect(samples.every((sample) => sample.fading === 0)).toBe(true);
    await opened.context.close();
  }, 60_000);
});

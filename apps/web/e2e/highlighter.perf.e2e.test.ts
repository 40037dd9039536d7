import { afterAll, expect, it } from "vitest";
import { grammarModules } from "../src/code/grammars";
import { chatEngine, open } from "./chat";
import { newMessage } from "./fake/engine";
import { closeBrowser } from "./harness";
import { report } from "./perf";

// What code colouring holds in the page: a chat of 50 messages whose replies each end in a short fenced
// block, opened in the workspace, against the same chat with its blocks in a language no grammar colours.
// The JavaScript heap is read after a collection, so it counts what the page keeps, not its garbage. Run
// by `npm run perf`; figures go to test-results/perf/.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] highlighter measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

const chat = (fence: string) =>
  Array.from({ length: 50 }, (_, index) =>
    newMessage(`m${index}`, {
      role: index % 2 === 0 ? "user" : "assistant",
      text:
        index % 2 === 0
          ? `Why is the empty input of case ${index} rejected?`
          : `Moving the check after \`read_header\` lets the empty case through:\n\n\`\`\`${fence}\nif (input.empty()) return header::none(${index});\n\`\`\`\n`,
    }),
  );

/** The heap the page holds once its last reply's code shows (coloured when `coloured`), and the scripts it fetched. */
async function heldWith(fence: string, coloured: boolean) {
  const { engine, install } = chatEngine(chat(fence));
  void engine;
  const { page, context } = await open(install);
  await page.locator(coloured ? `[data-code="${fence}"] .hljs-keyword` : `[data-code="${fence}"] code`).last().waitFor({ timeout: 60_000 });
  // When the last block showed (coloured or plain), from the page's start.
  const shownMs = await page.evaluate(() => Math.round(performance.now()));
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const scripts = await page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((entry) => entry.name.slice(entry.name.lastIndexOf("/") + 1))
      .filter((name) => name.endsWith(".js")),
  );
  await context.close();
  return { heapMiB: Math.round((usedSize / 1048576) * 10) / 10, scripts, shownMs };
}

it.skipIf(!heavy)(
  "a chat with C++ code fetches the C++ grammar alone, and holds little more heap than the same chat uncoloured",
  async () => {
    const plain = await heldWith("text", false);
    const coloured = await heldWith("cpp", true);
    // The grammar chunks fetched: C++ and the grammars it includes, no other language's.
    const grammars = Object.keys(grammarModules);
    const fetched = coloured.scripts.flatMap((name) => grammars.filter((grammar) => name.startsWith(`${grammar}-`)));
    expect(fetched).toContain("cpp");
    expect(fetched.filter((grammar) => grammar !== "cpp" && grammar !== "c")).toEqual([]);
    expect(plain.scripts.some((name) => name.startsWith("highlight-"))).toBe(false);
    expect(coloured.scripts.some((name) => name.startsWith("relevance-"))).toBe(false);
    const addedMiB = Math.round((coloured.heapMiB - plain.heapMiB) * 10) / 10;
    report("highlighter-heap", {
      plainMiB: plain.heapMiB,
      colouredMiB: coloured.heapMiB,
      addedMiB,
      plainShownMs: plain.shownMs,
      colouredShownMs: coloured.shownMs,
    });
    expect(addedMiB).toBeLessThan(25);
  },
  180_000,
);

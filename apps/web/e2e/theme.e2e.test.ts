import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

let opened: OpenedPage;

beforeAll(async () => {
  // Tall enough that the screenshots hold the whole bench (the page itself never scrolls).
  opened = await openPage({ viewport: { width: 1280, height: 1000 } });
});

afterAll(async () => {
  await opened.context.close();
  await closeBrowser();
});

/** Token values as the root element computes them, and the body's painted colours. */
function look(tokens: string[]) {
  return opened.page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    return {
      tokens: Object.fromEntries(names.map((name) => [name, root.getPropertyValue(name).trim()])),
      scheme: root.colorScheme,
      background: body.backgroundColor,
      color: body.color,
    };
  }, tokens);
}

async function setTheme(theme: string | null) {
  await opened.page.evaluate((value) => {
    if (value === null) document.documentElement.removeAttribute("data-theme");
    else document.documentElement.dataset.theme = value;
  }, theme);
}

// A sample across every group of the token table: [token, dark, light].
const sample: [string, string, string][] = [
  ["--bg-app", "#1e1f22", "#f7f8fa"],
  ["--bg-editor", "#1e1f22", "#fff"],
  ["--bg-accent-soft", "#3574f029", "#edf3ff"],
  ["--border-strong", "#4e5157", "#c9ccd6"],
  ["--text", "#dfe1e5", "#000"],
  ["--accent-hover", "#4682fa", "#2d63cc"],
  ["--warning-soft", "#f2c55c24", "#fdf5e1"],
  ["--syn-type", "#16baac", "teal"],
  ["--shadow-popup", "0 6px 24px #00000073", "0 6px 24px #0000001f"],
];
const tree: [string, string][] = [
  ["--tree-selected", "#3574f04d"],
  ["--tree-hover", "#ffffff14"],
];

describe("theme", () => {
  it("is dark without a data-theme attribute", async () => {
    await setTheme(null);
    const dark = await look([...sample.map(([name]) => name), ...tree.map(([name]) => name)]);
    expect(dark.tokens).toEqual(Object.fromEntries([...sample.map(([name, value]) => [name, value]), ...tree]));
    expect(dark.scheme).toBe("dark");
    expect(dark.background).toBe("rgb(30, 31, 34)");
    expect(dark.color).toBe("rgb(223, 225, 229)");
    writeOutput("screenshots/testbench-dark.png", await opened.page.screenshot({ fullPage: true }));
  });

  it("takes the light tokens from data-theme light, keeping the dark tree tokens", async () => {
    await setTheme("light");
    const light = await look([...sample.map(([name]) => name), ...tree.map(([name]) => name)]);
    expect(light.tokens).toEqual(Object.fromEntries([...sample.map(([name, , value]) => [name, value]), ...tree]));
    expect(light.scheme).toBe("light");
    expect(light.background).toBe("rgb(247, 248, 250)");
    expect(light.color).toBe("rgb(0, 0, 0)");
    writeOutput("screenshots/testbench-light.png", await opened.page.screenshot({ fullPage: true }));
  });

  it("recolours utilities and component classes under any element that names a theme", async () => {
    await setTheme(null);
    const colours = await opened.page.evaluate(() => {
      const island = document.createElement("div");
      island.dataset.theme = "light";
      island.innerHTML = '<button class="btn">x</button><span class="text-fg-muted">y</span>';
      document.body.append(island);
      const button = getComputedStyle(island.querySelector(".btn")!);
      const muted = getComputedStyle(island.querySelector(".text-fg-muted")!);
      const result = { button: button.backgroundColor, muted: muted.color };
      island.remove();
      return result;
    });
    expect(colours).toEqual({ button: "rgb(255, 255, 255)", muted: "rgb(108, 112, 126)" });
  });

  it("leaves body text unselectable, and selectable text and inputs selectable", async () => {
    const selection = await opened.page.evaluate(() =>
      ["plain-text", "selectable-text"].map((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)!).userSelect),
    );
    expect(selection).toEqual(["none", "text"]);
    const input = opened.page.getByLabel("Text field");
    await input.selectText();
    expect(await input.evaluate((element: HTMLInputElement) => element.selectionEnd! - element.selectionStart!)).toBe(13);
  });

  it("draws the page with its own fonts only, fetched from the page's own origin", async () => {
    await opened.page.evaluate(() => document.fonts.ready);
    const families = await opened.page.evaluate(() => ({
      ui: document.fonts.check('13px "Inter Variable"'),
      mono: document.fonts.check('12px "JetBrains Mono Variable"'),
      body: getComputedStyle(document.body).fontFamily,
    }));
    expect(families).toEqual({ ui: true, mono: true, body: '"Inter Variable", Inter, system-ui, sans-serif' });
    expect(opened.foreignRequests).toEqual([]);
    expect(opened.pageErrors).toEqual([]);
  });
});

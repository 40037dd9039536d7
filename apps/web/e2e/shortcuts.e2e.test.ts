import { afterAll, describe, expect, it } from "vitest";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";

// Keys pressed in the real page: which command each runs depends on where the focus is, and the person's
// own keys come back from browser storage after a reload.

afterAll(() => closeBrowser());

function engine() {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.threads.push(
    newThread("t1", { title: "fix the build", projectId: app.id, messages: [newMessage("m1", { text: "The build fails on CI." })] }),
    newThread("t2", { title: "write the readme", projectId: app.id }),
    newThread("c1", { title: "quick question", agent: "codex" }),
  );
  engine.state.lastThread = "t1";
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  return engine;
}

async function open() {
  const fake = engine();
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare: (native) => fake.install(native) });
  await expect.poll(() => opened.page.getByTestId("chat-title").innerText()).toBe("Fix the build");
  return opened;
}

describe("keyboard shortcuts", () => {
  it("Ctrl+A selects in the composer, then only the transcript once clicked, then every row of the tree", async () => {
    const { page, context, pageErrors } = await open();
    const selection = () =>
      page.evaluate(() => {
        const current = document.getSelection()!;
        const log = document.querySelector("[role=log]")!;
        return { text: current.toString().trim(), inLog: log.contains(current.anchorNode) && log.contains(current.focusNode) };
      });

    await page.locator(".composer-editor").click();
    await page.keyboard.type("draft words");
    await page.keyboard.press("Control+a");
    expect(await selection()).toEqual({ text: "draft words", inLog: false });

    await page.getByText("The build fails on CI.").click();
    await page.keyboard.press("Control+a");
    const all = await selection();
    expect(all.inLog).toBe(true);
    expect(all.text).toContain("The build fails on CI.");
    expect(all.text).not.toContain("draft words");
    await page.keyboard.press("Escape");
    expect((await selection()).text).toBe("");

    const rows = page.locator("[role=treeitem][data-thread-id]");
    await rows.filter({ hasText: "write the readme" }).click();
    await page.keyboard.press("Control+a");
    const count = await rows.count();
    expect(count).toBeGreaterThan(1);
    await expect.poll(() => page.locator('[role=treeitem][data-thread-id][aria-selected="true"]').count()).toBe(count);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator('[role=treeitem][data-thread-id][aria-selected="true"]').count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("puts the focus in the composer with Tab outside a field", async () => {
    const { page, context, pageErrors } = await open();
    const inComposer = () => page.evaluate(() => !!document.activeElement?.closest(".composer-editor"));
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    expect(await inComposer()).toBe(false);
    await page.keyboard.press("Tab");
    await expect.poll(inComposer).toBe(true);

    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("reads stored keys back, old names included, and shows them in the activity bar", async () => {
    const { page, context, pageErrors } = await open();
    const tasks = page.getByRole("button", { name: "Tasks", exact: true });
    expect(await tasks.getAttribute("title")).toBe("Tasks (Ctrl 1)");

    await page.evaluate(() =>
      localStorage.setItem("quorbelinKeybindings", JSON.stringify({ "sidePanel.toggle": "mod+b", "sidebar.showTasks": "mod+alt+t", "palette.close": "q" })),
    );
    await page.reload();
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix the build");
    expect(await tasks.getAttribute("title")).toBe("Tasks (Ctrl Alt T)");

    const tree = page.getByRole("tree", { name: "Tasks" });
    await page.getByText("The build fails on CI.").click();
    await page.keyboard.press("Space");
    expect(await tree.count()).toBe(1);
    await page.keyboard.press("Control+b");
    await expect.poll(() => tree.count()).toBe(0);
    await page.keyboard.press("Control+b");
    await expect.poll(() => tree.count()).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

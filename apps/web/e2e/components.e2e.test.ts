import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { closeBrowser, openPage, type OpenedPage } from "./harness";

let opened: OpenedPage;
let page: Page;

beforeAll(async () => {
  opened = await openPage();
  page = opened.page;
});

afterAll(async () => {
  await opened.context.close();
  await closeBrowser();
});

/** The animation names the stylesheet gives an element of the motion section ("none" when it has none). */
function animations(motion: string) {
  return page.locator(`[data-motion="${motion}"]`).evaluate((element) => getComputedStyle(element).animationName);
}

describe("hover reveal", () => {
  it("stays hidden until its row is hovered or it is reached with Tab", async () => {
    const action = page.getByRole("button", { name: "Row action" });
    const size = () => action.evaluate((element) => element.getBoundingClientRect().width);
    // Hidden visually, but still in the accessibility tree.
    expect(await size()).toBeLessThanOrEqual(1);
    await page.getByTestId("reveal-row").hover();
    expect(await size()).toBe(28);
    await page.mouse.move(0, 0);
    expect(await size()).toBeLessThanOrEqual(1);
    await page.getByRole("button", { name: "Before the row" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => action.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await size()).toBe(28);
  });
});

describe("reduced motion", () => {
  const entries = ["timeline-status-enter", "goal-cleared-in", "update-card-in", "model-picker-panel", "refresh-shake", "step-check-in"];

  it("plays every animation without the preference", async () => {
    await page.emulateMedia({ reducedMotion: "no-preference" });
    for (const motion of entries) expect(await animations(motion), motion).not.toBe("none");
    expect(await animations("timeline-enter")).toBe("timeline-enter");
    expect(await animations("refresh-denied")).toBe("refresh-shake, refresh-denied");
  });

  it("stops entry animations but keeps spinners and pulses turning", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    try {
      for (const motion of entries) expect(await animations(motion), motion).toBe("none");
      expect(await animations("goal-border")).toBe("none");
      // What stays: the entry fades without moving, the denied refresh still turns red, the flash is brief.
      expect(await animations("timeline-enter")).toBe("fade-in");
      expect(await animations("refresh-denied")).toBe("refresh-denied");
      expect(
        await page.locator('[data-motion="project-flash"]').evaluate((element) => getComputedStyle(element).animationDuration),
      ).toBe("0.001s");
      expect(await page.locator('[data-motion="step-sparkle-1"]').isVisible()).toBe(false);
      expect(await page.getByTestId("shimmer").evaluate((element) => getComputedStyle(element).animationName)).toBe("none");

      const spinning = await page.getByTestId("spinner").evaluate((element) =>
        element.getAnimations({ subtree: true }).map((animation) => [(animation as CSSAnimation).animationName, animation.playState]),
      );
      expect(spinning).toEqual([["spinner-arc", "running"]]);
      expect(await page.getByTestId("pulse").evaluate((element) => element.getAnimations()[0]?.playState)).toBe("running");
    } finally {
      await page.emulateMedia({ reducedMotion: "no-preference" });
    }
  });
});

describe("spinner", () => {
  it("is one labelled picture, and every spinner on screen turns in step", async () => {
    expect(await page.getByRole("img", { name: "Loading" }).count()).toBeGreaterThanOrEqual(2);
    const starts = await page.evaluate(() =>
      [...document.querySelectorAll(".spinner-arc")].map((element) => element.getAnimations()[0]?.startTime),
    );
    expect(new Set(starts)).toEqual(new Set([0]));
  });
});

describe("popup menu", () => {
  it("closes on a press outside it and on Escape, not on a press inside", async () => {
    const trigger = page.getByRole("button", { name: "Open menu" });
    const menu = page.getByRole("menu", { name: "Bench actions" });

    await trigger.click();
    await expect.poll(() => menu.isVisible()).toBe(true);
    const [triggerBox, menuBox] = [await trigger.boundingBox(), await menu.boundingBox()];
    expect(menuBox!.width).toBeGreaterThanOrEqual(200);
    expect(menuBox!.y - (triggerBox!.y + triggerBox!.height)).toBeCloseTo(4, 0);
    expect(menuBox!.x).toBeCloseTo(triggerBox!.x, 0);

    await menu.click({ position: { x: 100, y: 2 } });
    expect(await menu.isVisible()).toBe(true);
    await page.getByTestId("outside").click();
    expect(await menu.isVisible()).toBe(false);

    await trigger.click();
    await expect.poll(() => menu.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    expect(await menu.isVisible()).toBe(false);

    // The trigger toggles; an item closes the menu through the function it was given.
    await trigger.click();
    await trigger.click();
    expect(await menu.isVisible()).toBe(false);
    await trigger.click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    expect(await menu.isVisible()).toBe(false);
    expect(await page.getByTestId("picked").textContent()).toBe("Picked: Archive");
  });
});

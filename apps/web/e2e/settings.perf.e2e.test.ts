import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { defaultPermissionRules, FakeEngine } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { median, report } from "./perf";

// The Permissions page with a scope of 5,000 rules beside the 26 starting rules: changing one rule's
// effect, from the click to the next painted frame, in each scope. Only the changed row should draw
// again, so the large scope should cost about what the small one does. Run by `npm run perf`; reported,
// not held as a limit.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] settings measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

function engine(): FakeEngine {
  const engine = new FakeEngine();
  const project = engine.addProject("/work/big");
  const rules = Array.from({ length: 5000 }, (_, at) => ({ id: `r${at}`, kind: "command" as const, pattern: `make step${at}`, effect: "allow" as const }));
  const { settings } = engine.state;
  engine.state.settings = {
    ...settings,
    permissions: {
      ...settings.permissions,
      seeded: true,
      everywhere: { defaults: {}, rules: structuredClone(defaultPermissionRules) as never },
      projects: { [project.id]: { defaults: {}, rules } },
    },
  };
  return engine;
}

/** Milliseconds from clicking an effect of the given rule to the frame after it. */
async function clickToPaint(page: Page, pattern: string, effect: string): Promise<number> {
  return page.evaluate(
    async ({ pattern, effect }) => {
      const group = document.querySelector(`[role="radiogroup"][aria-label="What ${pattern} gets"]`)!;
      const button = [...group.querySelectorAll<HTMLElement>('[role="radio"]')].find((radio) => radio.textContent === effect)!;
      const start = performance.now();
      button.click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      if (button.getAttribute("aria-checked") !== "true") throw new Error("the effect did not change");
      return performance.now() - start;
    },
    { pattern, effect },
  );
}

it.skipIf(!heavy)("changes one rule's effect in a scope of 5,000 rules about as fast as in one of 26", async () => {
  const { page, context } = await openPage({ path: "/", prepare: (fake) => engine().install(fake) });
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog.getByRole("button", { name: "Permissions" }).click();

  const measure = async (pattern: string) => {
    const times: number[] = [];
    for (let round = 0; round < 10; round++) times.push(await clickToPaint(page, pattern, round % 2 === 0 ? "Deny" : "Allow"));
    return times.slice(2);
  };
  const pick = async (scope: RegExp, pattern: string) => {
    await dialog.getByRole("button", { name: /^Rules for / }).click();
    await dialog.getByRole("menuitemradio", { name: scope }).click();
    await expect.poll(() => dialog.getByRole("radiogroup", { name: `What ${pattern} gets` }).count(), { timeout: 30_000 }).toBe(1);
  };
  // The two scopes take turns, so that a change of the machine's load falls on both.
  const small: number[] = [];
  const large: number[] = [];
  for (let turn = 0; turn < 3; turn++) {
    await pick(/^Everywhere/, "ls");
    small.push(...(await measure("ls")));
    await pick(/^big/, "make step2500");
    large.push(...(await measure("make step2500")));
  }
  const round = (ms: number) => Math.round(ms * 10) / 10;
  const result = {
    median26Ms: round(median(small)),
    median5000Ms: round(median(large)),
    min5000Ms: round(Math.min(...large)),
    max5000Ms: round(Math.max(...large)),
  };
  report("settings-permissions-effect", { ...result, ratio: round(result.median5000Ms / Math.max(result.median26Ms, 0.001)), goal: 1.5 });
  await context.close();
}, 180_000);

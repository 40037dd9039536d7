// Checks every settings page is held to: each control named (by axe-core) and each reached with Tab.

import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Names of the dialog's controls that axe finds without one. */
export async function unnamedControls(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector('[role="dialog"]'), {
      runOnly: {
        type: "rule",
        values: ["button-name", "label", "select-name", "aria-toggle-field-name", "aria-input-field-name", "aria-command-name", "link-name", "input-button-name", "aria-dialog-name", "scrollable-region-focusable"],
      },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

/**
 * Tabs through the dialog from its first control until the focus comes round to it again, and tells which
 * enabled controls present at the start were never reached, and which of `ruleIds` had no control of
 * their row reached (a long rule list draws its rows as the focus comes near them).
 */
export async function unreachedByTab(page: Page, ruleIds: readonly string[] = []): Promise<string[]> {
  await page.evaluate(() => {
    const box = document.querySelector('[role="dialog"]')!;
    const controls = [...box.querySelectorAll<HTMLElement>('button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea, [tabindex]:not([tabindex="-1"])')];
    controls.forEach((control, at) => (control.dataset.tabCheck = String(at)));
    const seen = { reached: new Set<string>(), rules: new Set<string>(), round: false };
    (window as unknown as { seen: typeof seen }).seen = seen;
    box.addEventListener("focusin", (event) => {
      const target = event.target as HTMLElement;
      if (target.dataset.tabCheck === "0") seen.round = true;
      seen.reached.add(target.dataset.tabCheck ?? "?");
      const rule = target.closest<HTMLElement>("[data-rule-id]")?.dataset.ruleId;
      if (rule) seen.rules.add(rule);
    });
    controls[0].focus();
    seen.round = false;
  });
  for (let pressed = 0; pressed < 3000; pressed += 20) {
    for (let at = 0; at < 20; at += 1) await page.keyboard.press("Tab");
    if (await page.evaluate(() => (window as unknown as { seen: { round: boolean } }).seen.round)) break;
  }
  return page.evaluate((ruleIds) => {
    const { reached, rules } = (window as unknown as { seen: { reached: Set<string>; rules: Set<string> } }).seen;
    return [
      ...[...document.querySelectorAll<HTMLElement>("[data-tab-check]")]
        .filter((control) => !reached.has(control.dataset.tabCheck!) && control.dataset.tabCheck !== "0")
        .map((control) => control.getAttribute("aria-label") ?? control.textContent ?? control.tagName),
      ...ruleIds.filter((id) => !rules.has(id)).map((id) => `rule ${id}`),
    ];
  }, ruleIds);
}

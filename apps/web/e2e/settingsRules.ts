import type { Page } from "playwright-core";

/**
 * Scrolls the open settings page from its top down, half a screen a frame, until the rule's row is drawn (the rule
 * list draws only the rows near the view), as a person scrolling to it would. False when the page ends
 * first.
 */
export function scrollToRule(page: Page, ruleId: string): Promise<boolean> {
  return page.locator('[role="dialog"] [data-settings-page]').evaluate(async (view, ruleId) => {
    if (!view.querySelector(`[data-rule-id="${CSS.escape(ruleId)}"]`)) {
      view.scrollTop = 0;
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    for (;;) {
      if (view.querySelector(`[data-rule-id="${CSS.escape(ruleId)}"]`)) return true;
      if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) return false;
      view.scrollTop += view.clientHeight / 2;
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
  }, ruleId);
}

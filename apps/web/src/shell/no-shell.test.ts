import { expect, it } from "vitest";
import { invoke, NO_SHELL } from ".";
import { pendingCalls } from "./transport";

// A page opened outside the window (no relay takes the call) fails at once instead of waiting forever.
it("rejects calls at once when no native side listens", async () => {
  await expect(invoke("get_settings")).rejects.toBe(NO_SHELL);
  expect(pendingCalls()).toBe(0);
});

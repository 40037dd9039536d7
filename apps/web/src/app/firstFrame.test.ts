import { renderHook, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import { useAfterFirstFrame } from "./firstFrame";

it("holds back only the first caller, until a frame without it has passed; later callers render at once", async () => {
  const first = renderHook(() => useAfterFirstFrame());
  expect(first.result.current).toBe(false);
  await waitFor(() => expect(first.result.current).toBe(true));
  // A conversation opened later (switching threads) must not blank for a frame.
  expect(renderHook(() => useAfterFirstFrame()).result.current).toBe(true);
});

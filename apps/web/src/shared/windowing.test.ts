import { describe, expect, it } from "vitest";
import { windowRange } from "./windowing";

describe("windowRange", () => {
  it.each([
    // viewTop, viewHeight, count, first, last
    { case: "view at the list's top", viewTop: 0, viewHeight: 100, count: 1000, first: 0, last: 12 },
    { case: "view in the middle", viewTop: 1000, viewHeight: 100, count: 1000, first: 98, last: 112 },
    { case: "view at the end", viewTop: 9950, viewHeight: 100, count: 1000, first: 993, last: 1000 },
    { case: "list starts below the view's top", viewTop: -300, viewHeight: 400, count: 1000, first: 0, last: 12 },
    { case: "list entirely below the view", viewTop: -900, viewHeight: 400, count: 1000, first: 0, last: 0 },
    { case: "list entirely above the view", viewTop: 20_000, viewHeight: 400, count: 1000, first: 1000, last: 1000 },
    { case: "a short list", viewTop: 0, viewHeight: 800, count: 3, first: 0, last: 3 },
    { case: "an empty list", viewTop: 0, viewHeight: 800, count: 0, first: 0, last: 0 },
  ])("$case", ({ viewTop, viewHeight, count, first, last }) => {
    expect(windowRange(viewTop, viewHeight, count, 10, 2)).toEqual({ first, last });
  });
});

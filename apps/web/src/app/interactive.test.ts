import { afterEach, describe, expect, it } from "vitest";
import { PROFILE_KEY } from "../ipc/call";
import { INTERACTIVE_MARK, markInteractive } from "./interactive";

const marks = () => performance.getEntriesByName(INTERACTIVE_MARK, "mark").length;
const frames = () => new Promise((resolve) => setTimeout(resolve, 50));

afterEach(() => {
  localStorage.removeItem(PROFILE_KEY);
  performance.clearMarks();
  document.body.innerHTML = "";
});

describe("the interactive mark", () => {
  it("waits for tree rows and an editable composer, then marks once", async () => {
    localStorage.setItem(PROFILE_KEY, "1");
    document.body.innerHTML = '<div role="tree"></div><div aria-label="Message" contenteditable="false"></div>';
    markInteractive();
    document.querySelector('[role="tree"]')!.innerHTML = '<div role="treeitem" data-thread-id="t1">Chat</div>';
    await frames();
    expect(marks()).toBe(0);
    document.querySelector('[aria-label="Message"]')!.setAttribute("contenteditable", "true");
    await frames();
    expect(marks()).toBe(1);
    document.querySelector('[role="tree"]')!.innerHTML += '<div role="treeitem" data-thread-id="t2">Another</div>';
    await frames();
    expect(marks()).toBe(1);
  });

  it("marks nothing while timing is off", async () => {
    document.body.innerHTML = '<div role="tree"><div role="treeitem" data-thread-id="t1">Chat</div></div><div aria-label="Message" contenteditable="true"></div>';
    markInteractive();
    await frames();
    expect(marks()).toBe(0);
  });
});

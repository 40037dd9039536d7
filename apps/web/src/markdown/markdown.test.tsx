import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { dismissChoices, parseChoices, readDismissedChoices } from "../artifacts/choices";
import { fenceTitle, RenderCache, splitBlocks } from "./blocks";
import { waitForMath } from "./math";
import { MarkdownView } from "./MarkdownView";

describe("splitBlocks", () => {
  it.each<[string, string, string[]]>([
    ["splits paragraphs at a blank line", "one\n\ntwo", ["one", "two"]],
    ["keeps a list after a blank line", "intro\n\n- item\n\n1. next", ["intro\n\n- item\n\n1. next"]],
    ["keeps a quote after a blank line", "a\n\n> quoted", ["a\n\n> quoted"]],
    ["keeps blank lines inside a fence", "```\ncode\n\nplain\n```\n\nafter", ["```\ncode\n\nplain\n```", "after"]],
    ["needs a longer or equal fence of the same mark to close", "~~~~\na\n~~~\n\nb\n~~~~\n\nc", ["~~~~\na\n~~~\n\nb\n~~~~", "c"]],
    ["does not split before indented text", "a\n\n  b", ["a\n\n  b"]],
    ["is one block with a reference definition", "see [x]\n\n[x]: https://a.org", ["see [x]\n\n[x]: https://a.org"]],
  ])("%s", (_, text, blocks) => {
    const result = splitBlocks(text);
    expect(result.map((block) => block.text)).toEqual(blocks);
    for (const block of result) expect(text.slice(block.offset, block.offset + block.text.length)).toBe(block.text);
  });
});

describe("fenceTitle", () => {
  it.each([
    ['title="My file.ts"', "My file.ts"],
    ["file='a b'", "a b"],
    ["filename=src/x.rs other", "src/x.rs"],
    ['title=""', null],
    ["{1,3} src/main.rs", "src/main.rs"],
    ["@scope/pkg.json", "@scope/pkg.json"],
    ["no file here", null],
    ["", null],
  ])("of %j is %j", (info, title) => {
    expect(fenceTitle(info)).toBe(title);
  });
});

describe("the render cache", () => {
  it("holds at most its limit, dropping the oldest, and keeps a taken entry fresh", () => {
    const cache = new RenderCache<number>(3);
    cache.store("a", 1);
    cache.store("b", 2);
    cache.store("c", 3);
    expect(cache.take("a")).toBe(1);
    cache.store("d", 4);
    expect([cache.has("a"), cache.has("b"), cache.has("c"), cache.has("d")]).toEqual([true, false, true, true]);
    expect(cache.size).toBe(3);
  });

  it("replaces the entry of a block that grew", () => {
    const cache = new RenderCache<string>(1000);
    let text = "";
    for (let index = 0; index < 200; index++) cache.store((text += "w "), text);
    expect(cache.size).toBe(1);
    cache.store("other", "x");
    cache.store("w w more", "y");
    expect(cache.size).toBe(3);
  });
});

describe("parseChoices", () => {
  const fence = (body: string) => `Pick one:\n\n\`\`\`choices\n${body}\n\`\`\``;
  it.each<[string, string, string[] | null]>([
    ["twelve give nine", fence(JSON.stringify(Array.from({ length: 12 }, (_, index) => `c${index}`))), ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"]],
    ["bad JSON gives none", fence('["a", '), null],
    ["not a list gives none", fence('{"a": 1}'), null],
    ["blank strings and others are dropped", fence('["a", " ", 3, "b"]'), ["a", "b"]],
    ["only blanks give none", fence('[" "]'), null],
    ["the last block counts", `${fence('["old"]')}\n\n${fence('["new"]')}`, ["new"]],
    ["no block gives none", "plain text", null],
  ])("%s", (_, text, choices) => {
    expect(parseChoices(text)).toEqual(choices);
  });

  it("remembers at most the last 200 dismissed replies", () => {
    localStorage.setItem("quorbelin.dismissedChoices", "not json");
    expect(readDismissedChoices().size).toBe(0);
    for (let index = 0; index < 205; index++) dismissChoices(`r${index}`);
    const dismissed = readDismissedChoices();
    expect(dismissed.size).toBe(200);
    expect(dismissed.has("r4")).toBe(false);
    expect(dismissed.has("r204")).toBe(true);
  });
});

describe("the Markdown view", () => {
  it("renders $$ maths with its source once the maths code is in, its text meanwhile, leaves dollar amounts alone and drops raw HTML", async () => {
    const { container } = await act(async () => render(<MarkdownView text={"$5 and $10, then $$x^2$$ <b>raw</b>"} />));
    // The maths code loads on first use; until then the block shows its text as text.
    expect(container.textContent).toContain("$$x^2$$ <b>raw</b>");
    expect(container.querySelector("b")).toBeNull();
    await act(async () => {
      await waitForMath();
    });
    expect(container.querySelector("[data-tex]")?.getAttribute("data-tex")).toBe("x^2");
    expect(container.querySelector(".katex")).not.toBeNull();
    expect(container.textContent).toContain("$5 and $10");
    expect(container.querySelector("b")).toBeNull();
  });

  it("shows links only for web and mail addresses and images as their text", () => {
    const { container } = render(<MarkdownView text={"[web](https://a.org) [bad](javascript:alert(1)) ![a cat](https://a.org/cat.png) ![](x.png)"} />);
    expect([...container.querySelectorAll("a")].map((link) => link.getAttribute("href"))).toEqual(["https://a.org"]);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("bad");
    expect(container.textContent).toContain("a cat");
    expect(container.textContent).toContain("Image");
  });

  it("turns mentions in typed text into chips", () => {
    const { container } = render(<MarkdownView text={"/goal fix $review-code now, price is $5, @main and @src/app.ts. &helper `@no.chip`"} typed chips />);
    const chips = [...container.querySelectorAll(".chip")].map((chip) => chip.textContent);
    expect(chips).toEqual(["/goal", "$review-code", "@src/app.ts", "&helper"]);
    expect(container.querySelector("[data-mention]")?.getAttribute("aria-label")).toBe("Reveal src/app.ts");
  });

  it("renders nothing for a choices block and a titled code block for others", () => {
    const { container } = render(<MarkdownView text={'```choices\n["a"]\n```\n\n```rust title="main.rs"\nfn main() {}\n```'} />);
    expect(container.querySelectorAll("[data-code]")).toHaveLength(1);
    expect(container.querySelector("[data-code]")?.getAttribute("data-code")).toBe("rust");
    expect(container.textContent).toContain("main.rs");
  });

  it("keeps the lines of fenced code", () => {
    const { container } = render(<MarkdownView text={"```text\nfirst\n  second\n\nfourth\n```"} />);
    expect(container.querySelector("[data-code] pre")?.textContent).toBe("first\n  second\n\nfourth");
  });
});

import { describe, expect, it } from "vitest";
import { artifactDocument, isArtifactLanguage } from "./document";

describe("artifact languages", () => {
  it.each([
    ["mermaid", true],
    [" HTML ", true],
    ["htm", true],
    ["svg", true],
    ["xhtml", true],
    ["xml", false],
    ["", false],
    ["javascript", false],
  ])("%j is an artifact language: %s", (language, expected) => {
    expect(isArtifactLanguage(language)).toBe(expected);
  });
});

describe("the document an artifact runs as", () => {
  const measuring = /<script>\(function \(\) \{[\s\S]*quorbelin-artifact-height[\s\S]*<\/script>/;

  it("puts the measuring script just before the last closing body tag, else at the end", () => {
    const page = "<html><body><p>a</p></BODY></html>";
    const built = artifactDocument(page, "html");
    expect(built.startsWith("<html><body><p>a</p><script>")).toBe(true);
    expect(built.endsWith("</script></BODY></html>")).toBe(true);
    const bare = artifactDocument("<p>no body</p>", "html");
    expect(bare.startsWith("<p>no body</p><script>")).toBe(true);
    expect(bare).toMatch(measuring);
  });

  it.each([
    ["<svg viewBox='0 0 10 10'><path d='M0 0'/></svg>", false],
    ["  <!DOCTYPE svg><svg></svg>", false],
    ["<html><body><svg></svg></body></html>", false],
    ["<?xml version='1.0'?>\n<svg viewBox='0 0 10 10'></svg>", true],
    ["<path d='M0 0L10 10'/><circle r='3'/>", true],
  ])("an SVG block %j is placed in a centring body: %s", (code, wrapped) => {
    const built = artifactDocument(code, "svg");
    expect(built.startsWith("<!doctype html><body style=\"margin:0;display:grid;place-items:center\">")).toBe(wrapped);
    expect(built.replace(measuring, "")).toContain(code);
  });

  it("gives bare shapes an <svg> of their own, and leaves a prolog's <svg> alone", () => {
    expect(artifactDocument("<circle r='3'/>", "svg")).toContain('<svg xmlns="http://www.w3.org/2000/svg" style="display:block;overflow:visible"><circle');
    expect(artifactDocument("<?xml version='1.0'?><svg></svg>", "svg")).not.toContain("xmlns=\"http://www.w3.org/2000/svg\" style");
  });

  it("leaves HTML blocks that are not SVG unwrapped", () => {
    expect(artifactDocument("<circle r='3'/>", "html").startsWith("<circle")).toBe(true);
  });
});

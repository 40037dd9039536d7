import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The production build is what the executable embeds: its shape is a contract with the native side.

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

describe("the built page", () => {
  if (!existsSync(`${dist}index.html`)) throw new Error(`${dist} holds no build: run "npm run build" first`);
  const html = readFileSync(`${dist}index.html`, "utf8");
  const assets = readdirSync(`${dist}assets`);

  it("is index.html at the top and every other file under assets/, each named by its content hash", () => {
    expect(readdirSync(dist).sort()).toEqual(["assets", "index.html"]);
    const unhashed = assets.filter((name) => !/^[\w.-]+-[\w-]{8}\.[a-z0-9]+$/.test(name));
    expect(unhashed).toEqual([]);
    // Both font families, split by Unicode range, are part of the build.
    expect(assets.filter((name) => /^inter-.*\.woff2$/.test(name))).toHaveLength(7);
    expect(assets.filter((name) => /^jetbrains-mono-.*\.woff2$/.test(name)).length).toBeGreaterThanOrEqual(5);
  });

  it("paints its start-up screen from the document alone and preloads the interface beside it, all from its own files", () => {
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8" \/>/);
    expect(html).toMatch(/<title>Quorbelin<\/title>/);
    const head = html.slice(0, html.indexOf("</head>"));
    // Nothing in the head holds the first frame back: one small module script, the rest only preloaded.
    expect(head.match(/<script[^>]*>/g)).toEqual([expect.stringMatching(/^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js">$/)]);
    expect(head).not.toMatch(/rel="stylesheet"/);
    const entry = /src="\/assets\/(index-[\w-]{8}\.js)"/.exec(head)![1];
    expect(statSync(`${dist}assets/${entry}`).size).toBeLessThan(8 * 1024);
    const preloaded = [...head.matchAll(/<link rel="modulepreload" crossorigin href="\/assets\/([^"]+)">/g)].map((match) => match[1]);
    expect(preloaded).toEqual(expect.arrayContaining([expect.stringMatching(/^start-/), expect.stringMatching(/^react-/)]));
    expect(preloaded.some((name) => name.startsWith("Workspace-") || name.startsWith("highlight-"))).toBe(false);
    // The workspace's script is only named, for the first script to preload when the workspace shows first.
    const workspace = /<meta name="quorbelin-workspace-code" content="\/assets\/(Workspace-[\w-]{8}\.js)">/.exec(head)?.[1];
    expect(workspace && existsSync(`${dist}assets/${workspace}`)).toBe(true);
    // The body: the theme script, the start-up screen and the root. No stylesheet is linked anywhere in the
    // document, nor loaded with the start's scripts, since one still loading holds back the first paint: the
    // start's travels inside its script, and KaTeX's comes with the code that renders maths. The start-up
    // screen is visible from the first frame.
    const body = html.slice(html.indexOf("<body>"));
    expect(body.match(/<script[^>]*>/g)).toEqual(["<script>"]);
    expect(body).toMatch(/<div id="start-screen" role="status">[\s\S]*Starting Quorbelin…[\s\S]*<\/div>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html).not.toMatch(/rel="stylesheet"/);
    expect(html).not.toMatch(/visibility:\s*hidden|animation/);
    expect(readFileSync(`${dist}assets/${entry}`, "utf8")).not.toMatch(/assets\/[\w-]+\.css/);

    const references = [
      ...[...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((match) => match[1]),
      ...assets
        .filter((name) => name.endsWith(".css"))
        .flatMap((name) => [...readFileSync(`${dist}assets/${name}`, "utf8").matchAll(/url\(["']?([^)"']+)/g)].map((match) => match[1])),
    ];
    const foreign = references.filter((url) => !url.startsWith("/assets/") && !url.startsWith("data:") && !url.startsWith("#"));
    expect(foreign).toEqual([]);
    for (const url of references.filter((url) => url.startsWith("/assets/"))) expect(existsSync(`${dist}${url.slice(1)}`), url).toBe(true);
  });
});

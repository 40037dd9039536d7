import { existsSync, readdirSync, readFileSync } from "node:fs";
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

  it("loads one module script and the KaTeX stylesheet before the interface's, all from its own files", () => {
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8" \/>/);
    expect(html).toMatch(/<title>Quorbelin<\/title>/);
    expect(html.match(/<script[^>]*>/g)).toEqual([expect.stringMatching(/^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js">$/)]);
    const sheets = [...html.matchAll(/<link rel="stylesheet"[^>]*href="([^"]+)"/g)].map((match) => match[1]);
    expect(sheets).toEqual([expect.stringMatching(/^\/assets\/katex-/), expect.stringMatching(/^\/assets\/index-/)]);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);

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

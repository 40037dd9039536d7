// Set-up of the browser tests: one Chromium (Debian's, headless; never a downloaded one) and one
// loopback web server for the built test pages, shared by every test file.

import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserServer } from "playwright-core";
import type { TestProject } from "vitest/node";

// Debian's Chromium, installed by scripts/install-deps; no browser is ever downloaded.
export const CHROMIUM = "/usr/bin/chromium";
const root = fileURLToPath(new URL("../dist-bench", import.meta.url));

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

const ARTIFACT_FRAME_POLICY =
  "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; " +
  "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'";

function serve(): Promise<Server> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { "content-type": types[extname(file)] ?? "application/octet-stream" };
    // An artifact's frame gets the sealed policy the window serves it with (docs/shell-protocol.md).
    if (/^\/assets\/artifact-frame-[^/]+\.html$/.test(path)) headers["content-security-policy"] = ARTIFACT_FRAME_POLICY;
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

declare module "vitest" {
  export interface ProvidedContext {
    origin: string;
    wsEndpoint: string;
  }
}

export default async function setup(project: TestProject) {
  if (!existsSync(join(root, "testbench.html"))) {
    throw new Error(`${root} has no test bench: run "npm run build:bench" first`);
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: scripts/install-deps installs Debian's chromium`);
  }
  const server = await serve();
  let browser: BrowserServer;
  try {
    browser = await chromium.launchServer({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run"],
    });
  } catch (error) {
    server.close();
    throw error;
  }
  project.provide("origin", `http://127.0.0.1:${(server.address() as AddressInfo).port}`);
  project.provide("wsEndpoint", browser.wsEndpoint());
  return async () => {
    await browser.close();
    await new Promise((done) => server.close(done));
  };
}

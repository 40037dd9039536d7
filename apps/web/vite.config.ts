import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

/** The page loads KaTeX's stylesheet first, so the interface's own rules come after it. */
function katexStylesheetFirst(): Plugin {
  return {
    name: "quorbelin-katex-stylesheet-first",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const katex = /[ \t]*<link rel="stylesheet"[^>]*\/assets\/katex-[^>]*>\n?/.exec(html);
        if (!katex) return html;
        const rest = html.replace(katex[0], "");
        const first = rest.search(/[ \t]*<link rel="stylesheet"/);
        return first === -1 ? html : rest.slice(0, first) + katex[0] + rest.slice(first);
      },
    },
  };
}

// The production build is what the desktop executable embeds: "index.html" at the top of dist/ and every
// other file under dist/assets/. The "bench" mode builds the same page plus the component test bench into
// dist-bench/, which only the browser tests load; it never reaches dist/.
export default defineConfig(({ mode }) => {
  const bench = mode === "bench";
  const pages: Record<string, string> = { index: resolve(__dirname, "index.html") };
  if (bench) pages.testbench = resolve(__dirname, "testbench.html");
  return {
    base: "/",
    plugins: [react(), tailwindcss(), katexStylesheetFirst()],
    server: { port: 1420, strictPort: true, host: "127.0.0.1" },
    build: {
      outDir: bench ? "dist-bench" : "dist",
      assetsDir: "assets",
      emptyOutDir: true,
      target: "es2022",
      // The page is served from inside the executable; nothing is fetched from elsewhere.
      modulePreload: { polyfill: false },
      rolldownOptions: {
        input: pages,
        output: {
          codeSplitting: {
            groups: [
              // KaTeX's stylesheet and fonts stay a stylesheet of their own, loaded before the interface's.
              // Its script is not part of this group: only the transcript's chunks need it, and the first
              // script of the page would otherwise wait for it.
              { name: "katex", test: /styles[\\/]katex\.css/ },
              { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
              // The page-side client of the window shell travels with the other shared libraries.
              { name: "vendor", test: /src[\\/]shell[\\/]/ },
            ],
          },
        },
      },
    },
  };
});

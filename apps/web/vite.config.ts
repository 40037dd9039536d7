import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import { precompileGrammars } from "./src/code/grammarPlugin";

/**
 * The page's first script imports the interface's start. The start's scripts are preloaded in the head,
 * which does not hold back the start-up screen's frame, so that the import finds them at hand; the start
 * carries its stylesheet inside its script, since a stylesheet linked from the document and still loading
 * would hold that frame back. The workspace's script is named in a meta element, for the first script to
 * preload when the workspace is the first screen.
 */
function preloadStart(): Plugin {
  return {
    name: "quorbelin-preload-start",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const bundle = context.bundle;
        if (!bundle || context.path !== "/index.html") return html;
        const start = Object.values(bundle).find((file) => file.type === "chunk" && file.facadeModuleId?.endsWith("/src/app/start.tsx"));
        if (!start || start.type !== "chunk") return html;
        // Every script the start imports, itself first; the page's first script is already loading.
        const scripts: string[] = [];
        const visit = (name: string) => {
          const chunk = bundle[name];
          if (!chunk || chunk.type !== "chunk" || chunk.isEntry || scripts.includes(name)) return;
          scripts.push(name);
          chunk.imports.forEach(visit);
        };
        visit(start.fileName);
        const preloads = scripts
          .filter((name) => !html.includes(`"/${name}"`))
          .map((name) => `<link rel="modulepreload" crossorigin href="/${name}">`);
        // The workspace's code, for the page's first script to fetch when the workspace is the first screen.
        const workspace = Object.values(bundle).find(
          (file) => file.type === "chunk" && file.facadeModuleId?.endsWith("/src/workspace/Workspace.tsx"),
        );
        if (workspace) preloads.push(`<meta name="quorbelin-workspace-code" content="/${workspace.fileName}">`);
        return html.replace("</head>", `  ${preloads.join("\n    ")}\n  </head>`);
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
    plugins: [react(), tailwindcss(), preloadStart(), precompileGrammars()],
    // The file panel's colouring worker carries grammars too. As modules, its grammars stay chunks of their
    // own, so a worker that colours C++ fetches and parses the C++ grammar alone: a classic worker carries
    // every grammar in one script of megabytes.
    worker: { format: "es", plugins: () => [precompileGrammars()] },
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
              // KaTeX's stylesheet and fonts stay a stylesheet of their own, loaded with the code that renders
              // maths. Its script is not part of this group: only the transcript's chunks need it.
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

import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { precompileGrammars } from "./src/code/grammarPlugin";

export default defineConfig({
  // The grammars reach the tests as they reach the page: converted by the build, which needs them to go
  // through the build's steps rather than be loaded by node as they are.
  plugins: [react(), precompileGrammars()],
  test: {
    server: { deps: { inline: [/@shikijs[\\/]langs/] } },
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "happy-dom",
          include: ["src/**/*.test.{ts,tsx}"],
          setupFiles: ["src/test/setup.ts"],
          restoreMocks: true,
          // A few tests colour thousands of lines or render long threads: on a loaded two-core machine
          // that takes longer than the default five seconds without anything being wrong.
          testTimeout: 20_000,
        },
      },
      {
        extends: true,
        test: {
          name: "e2e",
          environment: "node",
          include: ["e2e/**/*.e2e.test.ts"],
          globalSetup: ["e2e/setup.ts"],
          // One browser serves all files; taking them one at a time keeps timings meaningful.
          fileParallelism: false,
          testTimeout: 30_000,
          hookTimeout: 60_000,
          // Machines under load (CI has two cores) may take a while to paint.
          expect: { poll: { timeout: 10_000 } },
        },
      },
    ],
  },
});

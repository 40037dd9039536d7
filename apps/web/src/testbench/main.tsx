import "../styles/katex.css";
import "../styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import * as ipc from "../ipc";
import * as shared from "../shared";
import * as shell from "../shell";
import { guessLanguage } from "../code/guess";
import { markdownCacheSize, markdownStats } from "../markdown/MarkdownView";
import { runShortcut } from "../shortcuts/service";
import { extractText } from "../transcript/selection";
import { generatedThread } from "./transcripts";
import { Bench, filePanel, filePanelCalls, chatBackground, previewPaths, quoted, streamTranscript, transcriptThread } from "./Bench";

ipc.installTimingReport();

// What the browser tests reach from page scripts.
const bench = { ipc, shell, shared, previewPaths, chatBackground, transcriptThread, streamTranscript, quoted, guessLanguage, markdownCacheSize, markdownStats, generatedThread, runShortcut, filePanel, filePanelCalls, extractText };
declare global {
  interface Window {
    __bench: typeof bench;
  }
}
window.__bench = bench;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Bench />
  </StrictMode>,
);

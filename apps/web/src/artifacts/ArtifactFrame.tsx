// A fenced block that is drawn rather than shown as code: a Mermaid diagram drawn in place, or an HTML or
// SVG document run in a sealed frame that sizes itself to what it shows. A switch shows the source instead.

import { useEffect, useRef, useState } from "react";
import { CopyButton } from "./CopyButton";
import { cachedDiagram, drawWhenIdle } from "./diagrams";
import { artifactDocument, DOCUMENT_MESSAGE, HEIGHT_MESSAGE, READY_MESSAGE } from "./document";
// The frame's document is a file of its own, served with a policy that lets the artifact's inline
// scripts run; never inlined as a data address, which the window refuses to load.
import frameHost from "./artifact-frame.html?url&no-inline";
import { TIcon } from "./icons";

/** Waits before drawing code that changed, so a block growing while text streams is drawn once it settles. */
const SETTLE_MS = 300;
const MIN_HEIGHT = 80;
const MAX_HEIGHT = 900;
const FIRST_HEIGHT = 360;

export function ArtifactFrame({ language, code, title }: { language: string; code: string; title: string | null }) {
  const kind = language.trim().toLowerCase();
  const diagram = kind === "mermaid";
  const [source, setSource] = useState(false);
  return (
    <div data-artifact={kind} data-artifact-source={code} className="my-2 overflow-hidden rounded-[var(--radius)] border border-border bg-editor">
      <div data-text-exclude="" className="flex items-center gap-2 border-b border-border px-3 py-1 text-[length:var(--fs-xs)] text-fg-muted">
        <span className="min-w-0 flex-1 truncate">{title || (diagram ? "Diagram" : "Artifact")}</span>
        <button
          type="button"
          className="btn btn-ghost"
          aria-label="Show source"
          aria-pressed={source}
          title={source ? "Show the artifact" : "Show its source"}
          onClick={() => setSource(!source)}
        >
          <TIcon name={source ? "eye" : "code"} size={12} />
        </button>
        <CopyButton text={code} />
      </div>
      {source ? (
        <pre className="m-0 overflow-x-auto px-3 py-2 font-mono text-[12px] leading-[1.5] whitespace-pre">
          <code>{code}</code>
        </pre>
      ) : diagram ? (
        <DiagramView code={code} />
      ) : (
        <DocumentView code={code} language={kind} />
      )}
    </div>
  );
}

type Drawing = { code: string; svg: string } | { code: string; error: string };

function DiagramView({ code }: { code: string }) {
  const [drawing, setDrawing] = useState<Drawing | null>(() => {
    const svg = cachedDiagram(code);
    return svg === null ? null : { code, svg };
  });
  useEffect(() => {
    if (drawing?.code === code) return;
    const cached = cachedDiagram(code);
    if (cached !== null) {
      setDrawing({ code, svg: cached });
      return;
    }
    let live = true;
    let cancel = () => {};
    const timer = setTimeout(() => {
      const drawing = drawWhenIdle(code);
      cancel = drawing.cancel;
      drawing.drawn.then(
        (svg) => live && setDrawing({ code, svg }),
        (error: Error) => live && setDrawing({ code, error: error.message }),
      );
    }, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      cancel();
    };
  }, [code]); // eslint-disable-line react-hooks/exhaustive-deps
  if (drawing?.code !== code)
    return (
      <div role="status" className="px-3 py-4 text-center text-[length:var(--fs-sm)] text-fg-subtle">
        Drawing…
      </div>
    );
  if ("error" in drawing)
    return (
      <div role="alert" className="px-3 py-3 text-[length:var(--fs-sm)] text-danger">
        This diagram could not be drawn: {drawing.error}
      </div>
    );
  return (
    <div
      data-diagram=""
      className="flex max-h-[900px] justify-center overflow-auto p-3 [&>svg]:h-auto [&>svg]:max-w-full"
      dangerouslySetInnerHTML={{ __html: drawing.svg }}
    />
  );
}

function DocumentView({ code, language }: { code: string; language: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [shown, setShown] = useState(() => ({ version: 0, document: artifactDocument(code, language) }));
  const [height, setHeight] = useState(FIRST_HEIGHT);
  const [empty, setEmpty] = useState(false);
  const current = useRef(shown.document);
  current.current = shown.document;

  // The first code runs at once; later changes (a reply still streaming) once they settle, each in a
  // fresh frame, since the frame's document is written only once.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setEmpty(false);
    const timer = setTimeout(
      () => setShown((before) => ({ version: before.version + 1, document: artifactDocument(code, language) })),
      SETTLE_MS,
    );
    return () => clearTimeout(timer);
  }, [code, language]);

  useEffect(() => {
    const listen = (event: MessageEvent) => {
      const inner = frame.current?.contentWindow;
      // Only this frame's own messages count; any other window's are not ours to read.
      if (!inner || event.source !== inner) return;
      const data: unknown = event.data;
      if (typeof data !== "object" || data === null) return;
      const message = data as { type?: unknown; height?: unknown; empty?: unknown };
      if (message.type === READY_MESSAGE) {
        // The frame's origin is opaque, so no narrower target than "*" can name it.
        inner.postMessage({ type: DOCUMENT_MESSAGE, html: current.current }, "*");
      } else if (message.type === HEIGHT_MESSAGE && typeof message.height === "number" && Number.isFinite(message.height)) {
        setHeight(Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, message.height + 8)));
        setEmpty(message.empty === true);
      }
    };
    window.addEventListener("message", listen);
    return () => window.removeEventListener("message", listen);
  }, []);

  return (
    <div className="relative">
      <iframe
        key={shown.version}
        ref={frame}
        title="Artifact"
        sandbox="allow-scripts"
        src={frameHost}
        style={{ height: empty ? MIN_HEIGHT : height }}
        className="block w-full border-0 bg-white"
      />
      {empty && (
        <div className="absolute inset-0 flex items-center justify-center bg-panel text-[length:var(--fs-sm)] text-fg-subtle">
          This artifact rendered nothing visible.
        </div>
      )}
    </div>
  );
}

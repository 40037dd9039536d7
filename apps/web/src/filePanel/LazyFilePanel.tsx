// The file panel's script chunk, loaded when the panel first opens and in any case 1,500 ms after the
// workspace shows, so that opening a file does not wait for it.

import { lazy, Suspense, useEffect } from "react";
import type { FilePanelProps } from "./FilePanel";

const load = () => import("./FilePanel");
const Panel = lazy(load);

/** Starts loading the chunk 1,500 ms after the caller first shows. */
export function usePreloadFilePanel(): void {
  useEffect(() => {
    const timer = setTimeout(() => void load().catch(() => {}), 1500);
    return () => clearTimeout(timer);
  }, []);
}

/** The panel, drawn as nothing while its chunk loads; a loaded chunk renders at once. */
export function LazyFilePanel(props: FilePanelProps) {
  return (
    <Suspense fallback={null}>
      <Panel {...props} />
    </Suspense>
  );
}

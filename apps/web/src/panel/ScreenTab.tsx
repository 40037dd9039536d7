// The Screen tab: what the built-in agent's computer use sees, captured on demand or every second.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import type { Screenshot } from "../ipc/types";
import { errorText } from "../shared/format";
import { Spinner } from "../shared/Spinner";

export const OFF_TEXT = "Computer use is off. Turn it on under Settings → Permissions.";
export const LIVE_EVERY_MS = 1_000;

/** The percentage a screen is shown at; null when it is shown at its own width. */
export function shownAt(displayedWidth: number, screenWidth: number): number | null {
  if (screenWidth <= 0 || displayedWidth <= 0 || Math.round(displayedWidth) === screenWidth) return null;
  return Math.round((displayedWidth / screenWidth) * 100);
}

export function ScreenBody({ computerUse }: { computerUse: boolean }) {
  if (!computerUse) return <p className="p-3 text-[length:var(--fs-sm)] text-fg-muted">{OFF_TEXT}</p>;
  return <ScreenView />;
}

function ScreenView() {
  const [shot, setShot] = useState<Screenshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [live, setLive] = useState(false);
  const [displayed, setDisplayed] = useState(0);
  const running = useRef(false);
  const mounted = useRef(true);
  const image = useRef<HTMLImageElement>(null);

  const capture = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setCapturing(true);
    try {
      const next = await commands.computerScreenshot();
      if (!mounted.current) return;
      setShot(next);
      setError(null);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      running.current = false;
      if (mounted.current) setCapturing(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void capture();
    return () => {
      mounted.current = false;
    };
  }, [capture]);

  // Live: the next capture starts a second after the previous one finished, failed or not.
  useEffect(() => {
    if (!live || capturing) return;
    const timer = setTimeout(() => void capture(), LIVE_EVERY_MS);
    return () => clearTimeout(timer);
  }, [live, capturing, capture]);

  const measure = useCallback(() => setDisplayed(image.current?.getBoundingClientRect().width ?? 0), []);
  useLayoutEffect(() => {
    const element = image.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [measure, shot !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const percent = shot ? shownAt(displayed, shot.screenWidth) : null;
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-8 shrink-0 items-center gap-2 px-3 text-[length:var(--fs-sm)]">
        <button type="button" className="btn h-6" disabled={capturing} onClick={() => void capture()}>
          {capturing && <Spinner size={11} />}
          Capture
        </button>
        <button type="button" className="btn h-6" aria-pressed={live} onClick={() => setLive((on) => !on)}>
          Live
        </button>
        {error !== null ? (
          <span className="min-w-0 truncate text-danger" title={error} data-testid="screen-status">
            {error}
          </span>
        ) : shot ? (
          <span className="text-fg-muted" data-testid="screen-status">
            {shot.screenWidth}×{shot.screenHeight}
            {percent !== null && ` · shown at ${percent}%`}
          </span>
        ) : null}
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-hidden p-2">
        {shot && (
          <img
            ref={image}
            src={shot.dataUrl}
            alt="The screen as the agent sees it"
            className="max-h-full max-w-full border border-border"
            onLoad={measure}
          />
        )}
      </div>
    </div>
  );
}

// The application root: loads the settings record, resolves the theme and shows the first-run setup or
// the workspace. It holds the interface's one copy of the settings record. The workspace is a chunk of
// its own, so that the page's first script is small and the settings read leaves before it loads.

import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ComponentType } from "react";
import { readSettings, settingsAtHand, settingsShown, workspaceScreen } from "./app/boot";
import { SettingsHolder, type Theme, type UpdateSettings } from "./app/settings";
import { dropThreadStartReads } from "./ipc";
import type { Settings } from "./ipc/types";
import Setup from "./setup/Setup";
import { errorText } from "./shared/format";
import { UpdateBanner } from "./updates/UpdateBanner";
import type { WorkspaceProps } from "./workspace/Workspace";

// Only while the workspace's code is not loaded yet: right after the set-up, or when its chunk failed.
const LazyWorkspace = lazy(() => workspaceScreen.load().then((component) => ({ default: component })));


/** Takes the page's start-up screen away in the frame that first shows one of the interface's screens. */
function StartScreenDone() {
  useLayoutEffect(() => document.getElementById("start-screen")?.remove(), []);
  return null;
}

const darkQuery = "(prefers-color-scheme: dark)";

function subscribeScheme(onChange: () => void): () => void {
  const query = window.matchMedia?.(darkQuery);
  query?.addEventListener("change", onChange);
  return () => query?.removeEventListener("change", onChange);
}

const hostPrefersDark = () => window.matchMedia?.(darkQuery).matches ?? true;

export function App() {
  // With the record at hand the first render is the screen itself; otherwise it is read first.
  const [atStart] = useState(settingsAtHand);
  const [settings, setSettings] = useState<Settings | null>(atStart);
  const [loadError, setLoadError] = useState<string | null>(null);
  const holder = useMemo(() => new SettingsHolder(setSettings, atStart), [atStart]);

  const load = useCallback(() => {
    setLoadError(null);
    readSettings().then(
      (record) => holder.loaded(record),
      (error: unknown) => setLoadError(errorText(error)),
    );
  }, [holder]);
  useEffect(() => {
    if (atStart) settingsShown();
    else load();
  }, [atStart, load]);

  const systemDark = useSyncExternalStore(subscribeScheme, hostPrefersDark);
  const chosen = settings?.theme ?? "dark";
  const resolvedTheme: Theme = chosen === "system" ? (systemDark ? "dark" : "light") : chosen;
  // Before the frame is painted, so that no frame shows the other theme.
  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", resolvedTheme);
  }, [resolvedTheme]);

  // The workspace follows the set-up: its code loads once the set-up's first screen has settled, so that
  // finishing the set-up does not wait for it.
  const onboarded = settings?.onboarded;
  useEffect(() => {
    if (onboarded !== false) return;
    const timer = window.setTimeout(() => workspaceScreen.load().catch(() => {}), 1000);
    return () => window.clearTimeout(timer);
  }, [onboarded]);

  // Chosen once: swapping the lazy stand-in for the loaded component later would remount the workspace
  // and lose what it holds (the open thread, drafts).
  const workspace = useRef<ComponentType<WorkspaceProps> | null>(null);

  const updateSettings = useCallback<UpdateSettings>((change) => holder.update(change), [holder]);
  const toggleTheme = useCallback(() => {
    updateSettings((current) => ({ ...current, theme: resolvedTheme === "dark" ? "light" : "dark" })).catch(() => {});
  }, [updateSettings, resolvedTheme]);

  if (loadError !== null) {
    return (
      <main className="flex h-full flex-col items-center justify-center gap-3 bg-app p-8 text-fg" role="alert">
        <StartScreenDone />
        <p className="text-sm">Couldn't load your settings: {loadError}</p>
        <button type="button" className="btn btn-primary" onClick={load}>
          Try again
        </button>
      </main>
    );
  }
  if (!settings) return null;
  if (!settings.onboarded) {
    return (
      <>
        <StartScreenDone />
        <Setup settings={settings} updateSettings={updateSettings} toggleTheme={toggleTheme} resolvedTheme={resolvedTheme} onImported={dropThreadStartReads} />
        <UpdateBanner />
      </>
    );
  }
  workspace.current ??= workspaceScreen.loaded ?? LazyWorkspace;
  const Workspace = workspace.current;
  return (
    <>
      <Suspense fallback={null}>
        <StartScreenDone />
        <Workspace settings={settings} updateSettings={updateSettings} toggleTheme={toggleTheme} />
      </Suspense>
      <UpdateBanner />
    </>
  );
}

// The application root: loads the settings record, resolves the theme and shows the first-run setup or
// the workspace. It holds the interface's one copy of the settings record.

import { lazy, Suspense, useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { SettingsHolder, type SettingsChange } from "./app/settings";
import { commands } from "./ipc";
import type { Settings } from "./ipc/types";
import { errorText } from "./shared/format";
import { Workspace } from "./workspace/Workspace";

const Setup = lazy(() => import("./setup/Setup"));

export type UpdateSettings = (change: SettingsChange) => Promise<void>;
export type Theme = "dark" | "light";

const darkQuery = "(prefers-color-scheme: dark)";

function subscribeScheme(onChange: () => void): () => void {
  const query = window.matchMedia?.(darkQuery);
  query?.addEventListener("change", onChange);
  return () => query?.removeEventListener("change", onChange);
}

const hostPrefersDark = () => window.matchMedia?.(darkQuery).matches ?? true;

export function App() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const holder = useMemo(() => new SettingsHolder(setSettings), []);

  const load = useCallback(() => {
    setLoadError(null);
    commands.getSettings().then(
      (record) => holder.loaded(record),
      (error: unknown) => setLoadError(errorText(error)),
    );
  }, [holder]);
  useEffect(load, [load]);

  const systemDark = useSyncExternalStore(subscribeScheme, hostPrefersDark);
  const chosen = settings?.theme ?? "dark";
  const resolvedTheme: Theme = chosen === "system" ? (systemDark ? "dark" : "light") : chosen;
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", resolvedTheme);
  }, [resolvedTheme]);

  const updateSettings = useCallback<UpdateSettings>((change) => holder.update(change), [holder]);
  const toggleTheme = useCallback(() => {
    updateSettings((current) => ({ ...current, theme: resolvedTheme === "dark" ? "light" : "dark" })).catch(() => {});
  }, [updateSettings, resolvedTheme]);

  if (loadError !== null) {
    return (
      <main className="flex h-full flex-col items-center justify-center gap-3 bg-app p-8 text-fg" role="alert">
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
      <Suspense fallback={null}>
        <Setup settings={settings} updateSettings={updateSettings} toggleTheme={toggleTheme} resolvedTheme={resolvedTheme} />
      </Suspense>
    );
  }
  return <Workspace settings={settings} updateSettings={updateSettings} toggleTheme={toggleTheme} />;
}

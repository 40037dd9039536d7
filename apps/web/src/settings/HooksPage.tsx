// The Hooks section: the plug-ins in the plug-ins folder with the hooks each adds around turns and tool
// calls, switched on and off through the settings' list of disabled plug-ins.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import type { Plugin, PluginHook } from "../ipc/types";
import { errorText, parentPath } from "../shared/format";
import { Icon } from "../workspace/icons";
import { AlertLine, SettingRow, Switch } from "./blocks";
import { handlerSummary, hookCount, hookTitle, notRunText, shellOnly, switchedOff } from "./catalog";
import { SettingsIcon } from "./icons";
import type { SettingsPageProps } from "./SettingsDialog";

export function HooksPage({ settings, updateSettings }: SettingsPageProps) {
  const [plugins, setPlugins] = useState<Plugin[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const read = useCallback(async () => {
    try {
      const list = await commands.listPlugins();
      if (live.current) setPlugins(list);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  }, []);
  useEffect(() => void read(), [read]);

  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    }
  };

  // Shown at once; the list read afterwards says what the engine made of it, also after a failed save.
  const toggle = async (plugin: Plugin, enabled: boolean) => {
    setPlugins((held) => held && held.map((entry) => (entry.id === plugin.id ? { ...entry, enabled } : entry)));
    await act(() => updateSettings((current) => ({ ...current, disabledPlugins: switchedOff(current.disabledPlugins, plugin.id, enabled) })));
    await read();
  };

  const openFolder = () => act(() => commands.openPluginsFolder());
  const on = plugins?.filter((plugin) => plugin.enabled) ?? [];

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="flex-1 text-[length:var(--fs-sm)] text-fg-muted">
          {plugins === null ? "Reading plugins…" : `${on.length} on · ${hookCount(on.reduce((sum, plugin) => sum + plugin.hooks.length, 0))}`}
        </span>
        <button type="button" className="btn" onClick={() => void act(read)}>
          <SettingsIcon name="reload" size={14} />
          Refresh
        </button>
        <button type="button" className="btn" onClick={() => void openFolder()}>
          <Icon name="folder" />
          Open folder
        </button>
      </div>
      {plugins?.map((plugin) => <PluginCard key={plugin.id} plugin={plugin} onToggle={(enabled) => void toggle(plugin, enabled)} />)}
      {plugins?.length === 0 && (
        <p className="rounded-[var(--radius)] border border-dashed border-border-strong p-6 text-center text-fg-muted">
          No plugins yet. A plugin is a folder with a <code className="mono">hooks.json</code>; drop one in the plugins folder.
        </p>
      )}
      <AlertLine text={error} />
      <SettingRow title="Folder" description={settings.pluginsDir ?? (plugins?.[0] ? parentPath(plugins[0].path) : "plugins, in Quorbelin's settings folder")}>
        <button type="button" className="btn" onClick={() => void openFolder()}>
          Open
        </button>
      </SettingRow>
    </div>
  );
}

function PluginCard({ plugin, onToggle }: { plugin: Plugin; onToggle: (enabled: boolean) => void }) {
  return (
    <div role="group" aria-label={plugin.name} className={`card flex flex-col gap-2 p-3 ${plugin.enabled ? "" : "opacity-60"}`}>
      <div className="flex items-start gap-2">
        <SettingsIcon name="plug" size={18} />
        <div className="flex min-w-0 flex-1 flex-col">
          <span>
            <span className="font-semibold">{plugin.name}</span>
            {plugin.version && <span className="ml-2 text-[length:var(--fs-xs)] text-fg-subtle">{plugin.version}</span>}
          </span>
          {plugin.description && <span className="text-[length:var(--fs-sm)] text-fg-muted">{plugin.description}</span>}
        </div>
        <Switch label={`${plugin.name} is on`} on={plugin.enabled} onChange={onToggle} />
      </div>
      {plugin.hooks.length > 0 && (
        <ul className="flex flex-col divide-y divide-border rounded-[var(--radius)] border border-border">
          {plugin.hooks.map((hook, index) => (
            <li key={index}>
              <HookRow hook={hook} />
            </li>
          ))}
        </ul>
      )}
      {plugin.apps.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {plugin.apps.map((app) => (
            <span key={app.id} className="badge" title={app.id}>
              {app.name} · {app.required ? "required" : "optional"}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

function HookRow({ hook }: { hook: PluginHook }) {
  const [open, setOpen] = useState(false);
  const handler = hook.handler;
  const command = handler.type === "command" ? String(handler.command ?? "") : null;
  const notRun = notRunText(hook.runBy);
  const timeout = handler.type === "command" || handler.type === "builtin" ? handler.timeoutSecs : undefined;
  return (
    <div>
      <button type="button" aria-expanded={open} className="flex w-full flex-col gap-0.5 px-3 py-2 text-left hover:bg-hover" onClick={() => setOpen((held) => !held)}>
        <span className="flex w-full items-center gap-2">
          <span className="font-semibold">{hookTitle(hook)}</span>
          {hook.matcher && !shellOnly(hook.matcher) && <span className="badge mono">{hook.matcher}</span>}
          <span className="flex-1" />
          {notRun && <span className="text-[length:var(--fs-xs)] text-fg-subtle">{notRun}</span>}
          <span className={`transition-transform ${open ? "rotate-90" : ""}`}>
            <Icon name="chevron" size={12} />
          </span>
        </span>
        {command !== null ? (
          <span className="mono w-full truncate text-[length:var(--fs-xs)] text-fg-muted">{command}</span>
        ) : (
          <span className="text-[length:var(--fs-sm)] text-fg-muted">{handlerSummary(handler)}</span>
        )}
      </button>
      {open && (
        <dl className="grid grid-cols-[100px_1fr] gap-x-3 gap-y-1 px-3 pb-2 text-[length:var(--fs-sm)]">
          <dt className="text-fg-muted">Event</dt>
          <dd className="mono">{hook.event}</dd>
          {hook.matcher && (
            <>
              <dt className="text-fg-muted">Tools</dt>
              <dd className="mono">{hook.matcher}</dd>
            </>
          )}
          {command !== null && (
            <>
              <dt className="text-fg-muted">Command</dt>
              <dd className="mono break-all select-text">{command}</dd>
            </>
          )}
          {handler.type === "builtin" && (
            <>
              <dt className="text-fg-muted">Built-in</dt>
              <dd className="mono">{String(handler.name ?? "")}</dd>
            </>
          )}
          {typeof timeout === "number" && (
            <>
              <dt className="text-fg-muted">Timeout</dt>
              <dd>{timeout}s</dd>
            </>
          )}
        </dl>
      )}
    </div>
  );
}

// The Logging section: how much each log keeps, the logs entry of the chat menus, and the log folder,
// exported as one zip or opened.

import { useState } from "react";
import { commands } from "../ipc";
import type { LoggingSettings, LogLevel } from "../ipc/types";
import { errorText } from "../shared/format";
import { save } from "../shell";
import { AlertLine, SettingRow, Switch } from "./blocks";
import { LogLevelMenu } from "./controls";
import { useSettingsChange } from "./GeneralPage";
import type { SettingsPageProps } from "./SettingsDialog";
import { exportName } from "./system";

type Channel = Exclude<keyof LoggingSettings, "threadMenu">;

const channels: { key: Channel; title: string; description: string }[] = [
  { key: "app", title: "Main", description: "Quorbelin's own messages, in main.log" },
  { key: "window", title: "Window", description: "The window's errors and warnings, in window.log" },
  { key: "agents", title: "Agents", description: "Each agent's runs, in agent-<agent>.log" },
  { key: "imports", title: "Imports", description: "Each scan and import, in imports.log" },
  { key: "threads", title: "Chats", description: "Each chat with a warning or error, in chat-<id>.log" },
];

export function LoggingPage({ settings, updateSettings }: SettingsPageProps) {
  const [changeError, change] = useSettingsChange(updateSettings);
  const [error, setError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const logging = settings.logging;

  const exportLogs = async () => {
    setError(null);
    setExporting(true);
    try {
      const path = await save({ defaultPath: exportName(new Date()), filters: [{ name: "Zip", extensions: ["zip"] }] });
      if (path) await commands.exportLogs(path);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setExporting(false);
    }
  };
  const openFolder = () => {
    setError(null);
    commands.openLogsFolder().catch((failure: unknown) => setError(errorText(failure)));
  };

  return (
    <div className="flex flex-col">
      {channels.map((channel) => (
        <SettingRow key={channel.key} title={channel.title} description={channel.description}>
          <LogLevelMenu
            label={channel.title}
            level={logging[channel.key]}
            onChange={(level: LogLevel) => change((current) => ({ ...current, logging: { ...current.logging, [channel.key]: level } }))}
          />
        </SettingRow>
      ))}
      <SettingRow title="Open logs in chat menus">
        <Switch label="Open logs in chat menus" on={logging.threadMenu} onChange={(threadMenu) => change((current) => ({ ...current, logging: { ...current.logging, threadMenu } }))} />
      </SettingRow>
      <SettingRow title="Log folder">
        <button type="button" className="btn" disabled={exporting} onClick={() => void exportLogs()}>
          {exporting ? "Exporting…" : "Export…"}
        </button>
        <button type="button" className="btn" onClick={openFolder}>
          Open
        </button>
      </SettingRow>
      <AlertLine text={error ?? changeError} />
    </div>
  );
}

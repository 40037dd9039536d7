// The Output tab: the application's logs, one at a time, followed as they are written, with the chosen
// log's level changed in place.

import { useEffect, useRef, useState } from "react";
import type { UpdateSettings } from "../app/settings";
import { commands } from "../ipc";
import type { LogLevel, Settings } from "../ipc/types";
import { errorText } from "../shared/format";
import { PopupMenu } from "../shared/PopupMenu";
import { LogLevelMenu } from "../settings/controls";
import { Icon } from "../workspace/icons";
import { followLog, logChannels, LogView, type LogChannel } from "./logs";

export const CHANNELS_EVERY_MS = 2_000;

/** The logs there are (listed now and every 2 s while the tab shows) and the one picked. */
export function useOutput(shown: boolean) {
  const [channels, setChannels] = useState<LogChannel[]>([]);
  const [picked, setPicked] = useState<string | null>(null);
  useEffect(() => {
    if (!shown) return;
    let live = true;
    const list = () =>
      commands.logChannels().then(
        (files) => live && setChannels((held) => (sameChannels(held, files) ? held : logChannels(files))),
        () => {},
      );
    void list();
    const timer = setInterval(() => void list(), CHANNELS_EVERY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [shown]);
  const chosen = channels.find((channel) => channel.id === picked) ?? channels[0] ?? null;
  return { channels, chosen, pick: setPicked };
}

function sameChannels(held: readonly LogChannel[], files: readonly string[]): boolean {
  return held.length === new Set(files).size && files.every((file) => held.some((channel) => channel.id === file));
}

export function OutputControls({
  channels,
  chosen,
  onPick,
  settings,
  updateSettings,
  onError,
}: {
  channels: readonly LogChannel[];
  chosen: LogChannel | null;
  onPick: (id: string) => void;
  settings: Settings;
  updateSettings: UpdateSettings;
  onError: (text: string | null) => void;
}) {
  return (
    <>
      <PopupMenu
        label="Logs"
        alignEnd
        trigger={({ open, toggle }) => (
          <button
            type="button"
            className="btn h-6 max-w-[200px]"
            aria-label={`Log: ${chosen?.name ?? "none"}`}
            aria-haspopup="menu"
            aria-expanded={open}
            onClick={toggle}
          >
            <span className="truncate">{chosen?.name ?? "No logs yet"}</span>
            <Icon name="caret" size={12} />
          </button>
        )}
        content={(close) =>
          channels.map((channel) => (
            <button
              key={channel.id}
              type="button"
              role="menuitemradio"
              aria-checked={channel.id === chosen?.id}
              title={channel.id}
              className={`flex h-7 items-center px-3 text-left text-[length:var(--fs-sm)] hover:bg-hover ${channel.id === chosen?.id ? "bg-selected-muted" : ""}`}
              onClick={() => {
                close();
                onPick(channel.id);
              }}
            >
              {channel.name}
            </button>
          ))
        }
      />
      {chosen && (
        <LogLevelMenu
          label={chosen.name}
          level={settings.logging[chosen.key]}
          onChange={(level: LogLevel) => {
            onError(null);
            updateSettings((current) => ({ ...current, logging: { ...current.logging, [chosen.key]: level } })).catch((failure: unknown) =>
              onError(errorText(failure)),
            );
          }}
        />
      )}
      <button
        type="button"
        className="btn-icon size-6"
        aria-label="Open logs folder"
        title="Open logs folder"
        onClick={() => {
          onError(null);
          commands.openLogsFolder().catch((failure: unknown) => onError(errorText(failure)));
        }}
      >
        <Icon name="folder" />
      </button>
    </>
  );
}

export function OutputBody({ channel }: { channel: string | null }) {
  const element = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!element.current) return;
    const view = new LogView(element.current);
    if (channel === null) {
      view.clear();
      return;
    }
    const stop = followLog(channel, view);
    return () => {
      stop();
      view.cancel();
    };
  }, [channel]);
  return (
    <div
      ref={element}
      role="log"
      aria-label="Output"
      aria-live="off"
      tabIndex={0}
      className="selectable h-full overflow-auto bg-editor px-3 py-1 font-mono text-[length:var(--fs-sm)] leading-[1.5] whitespace-pre"
      data-testid="output-lines"
    />
  );
}

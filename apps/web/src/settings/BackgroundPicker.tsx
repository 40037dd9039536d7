// Choosing a chat background: none, one of the presets, or a picture the person picks, which is copied
// into the application's pictures first. A chat's own dialog also offers the background all chats share.

import { useState, type ReactNode } from "react";
import { commands } from "../ipc";
import type { ChatBackground } from "../ipc/types";
import { backgroundPresets, backgroundStyle } from "../shared/background";
import { errorText } from "../shared/format";
import { usePreviewSource } from "../shared/preview";
import { open } from "../shell";
import { AlertLine } from "./blocks";
import { SettingsIcon } from "./icons";

const pictureFilter = { name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp", "gif"] };

function Swatch({ name, chosen, onChoose, children, style }: { name: string; chosen: boolean; onChoose: () => void; children?: ReactNode; style?: React.CSSProperties }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      aria-label={name}
      title={name}
      className={`flex aspect-[4/3] items-center justify-center overflow-hidden rounded-[var(--radius)] border bg-editor text-fg-muted ${chosen ? "border-[3px] border-accent" : "border-border hover:border-border-strong"}`}
      style={style}
      onClick={onChoose}
    >
      {children}
    </button>
  );
}

function PictureSwatch({ name, path, chosen, onChoose }: { name: string; path: string; chosen: boolean; onChoose: () => void }) {
  const url = usePreviewSource(path);
  return <Swatch name={name} chosen={chosen} onChoose={onChoose} style={backgroundStyle({ kind: "image", path }, url, 0)} />;
}

/** A swatch showing a background as it is drawn behind a chat. */
function BackgroundSwatch({ name, background, chosen, onChoose }: { name: string; background: ChatBackground; chosen: boolean; onChoose: () => void }) {
  if (background.kind === "image") return <PictureSwatch name={name} path={background.path} chosen={chosen} onChoose={onChoose} />;
  if (background.kind === "none")
    return (
      <Swatch name={name} chosen={chosen} onChoose={onChoose}>
        <SettingsIcon name="ban" size={18} />
      </Swatch>
    );
  return <Swatch name={name} chosen={chosen} onChoose={onChoose} style={backgroundStyle(background, undefined, 0)} />;
}

export interface BackgroundPickerProps {
  label: string;
  /** None: the chat has no background of its own and shows the shared one. */
  value: ChatBackground | null;
  onChange: (background: ChatBackground | null) => void;
  /** Given in a chat's own dialog: the background every chat shows unless it has its own. */
  shared?: ChatBackground;
}

export function BackgroundPicker({ label, value, onChange, shared }: BackgroundPickerProps) {
  const [error, setError] = useState<string | null>(null);
  const choose = (background: ChatBackground | null) => {
    setError(null);
    onChange(background);
  };
  const pick = async () => {
    try {
      const path = await open({ multiple: false, filters: [pictureFilter] });
      if (!path) return;
      const stored = await commands.importBackgroundImage(path);
      choose({ kind: "image", path: stored });
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <div>
      <div role="radiogroup" aria-label={label} className="grid grid-cols-5 gap-2">
        {shared !== undefined && <BackgroundSwatch name="Same as all chats" background={shared} chosen={value === null} onChoose={() => choose(null)} />}
        <BackgroundSwatch name="None" background={{ kind: "none" }} chosen={value?.kind === "none"} onChoose={() => choose({ kind: "none" })} />
        {backgroundPresets.map((preset) => (
          <BackgroundSwatch
            key={preset.id}
            name={preset.name}
            background={{ kind: "preset", id: preset.id }}
            chosen={value?.kind === "preset" && value.id === preset.id}
            onChoose={() => choose({ kind: "preset", id: preset.id })}
          />
        ))}
        {value?.kind === "image" && <BackgroundSwatch name="Picture" background={value} chosen onChoose={() => choose(value)} />}
        <button
          type="button"
          title="Choose a picture"
          aria-label="Choose a picture"
          className="flex aspect-[4/3] items-center justify-center rounded-[var(--radius)] border border-dashed border-border-strong text-fg-muted hover:bg-hover"
          onClick={() => void pick()}
        >
          <SettingsIcon name="picture" size={18} />
        </button>
      </div>
      <AlertLine text={error} />
    </div>
  );
}

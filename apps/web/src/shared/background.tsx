// Chat background presets and the layer that draws a chat's background behind its content.

import type { CSSProperties } from "react";
import type { ChatBackground } from "../ipc/types";
import { usePreviewSource } from "./preview";

interface Layer {
  image: string;
  size?: string;
}

export interface BackgroundPreset {
  id: string;
  name: string;
  /** Top layer first. */
  layers: Layer[];
  /** A flat colour under the layers. */
  color?: string;
}

const dots = (step: number): Layer => ({
  image: "radial-gradient(circle, color-mix(in srgb, var(--text) 22%, transparent) 1px, transparent 1.6px)",
  size: `${step}px ${step}px`,
});

const wash = (from: string, to: string): Layer => ({ image: `linear-gradient(160deg, ${from}, ${to})` });

const gridLine = "color-mix(in srgb, var(--text) 10%, transparent)";

export const backgroundPresets: readonly BackgroundPreset[] = [
  { id: "sky", name: "Sky", layers: [dots(18), wash("#a1c4fd", "#c2e9fb")] },
  { id: "peach", name: "Peach", layers: [dots(18), wash("#ffecd2", "#fcb69f")] },
  { id: "mint", name: "Mint", layers: [dots(18), wash("#d4fc79", "#96e6a1")] },
  { id: "lavender", name: "Lavender", layers: [dots(18), wash("#e0c3fc", "#8ec5fc")] },
  { id: "dusk", name: "Dusk", layers: [dots(22), wash("#2b5876", "#4e4376")] },
  { id: "forest", name: "Forest", layers: [dots(22), wash("#134e5e", "#71b280")] },
  {
    id: "grid",
    name: "Grid",
    layers: [
      { image: `linear-gradient(${gridLine} 1px, transparent 1px)`, size: "24px 24px" },
      { image: `linear-gradient(90deg, ${gridLine} 1px, transparent 1px)`, size: "24px 24px" },
    ],
    color: "var(--bg-editor)",
  },
  { id: "dots", name: "Dots", layers: [dots(14)], color: "var(--bg-editor)" },
];

/** The chat's own background when it has one, otherwise the shared default. */
export function effectiveBackground(
  own: ChatBackground | null | undefined,
  shared: ChatBackground | null | undefined,
): ChatBackground | null {
  return own ?? shared ?? null;
}

const cssUrl = (url: string) => `url("${url.replace(/["\\\n]/g, (c) => (c === "\n" ? "" : `\\${c}`))}")`;

/** The CSS of a background under a veil of the editor colour; nothing for none or an unknown preset or picture. */
export function backgroundStyle(
  background: ChatBackground | null | undefined,
  pictureUrl?: string,
  veil = 78,
): CSSProperties | undefined {
  const veilLayer: Layer = {
    image: `linear-gradient(color-mix(in srgb, var(--bg-editor) ${veil}%, transparent), color-mix(in srgb, var(--bg-editor) ${veil}%, transparent))`,
  };
  let layers: Layer[];
  let color: string | undefined;
  let picture = false;
  if (background?.kind === "preset") {
    const preset = backgroundPresets.find((candidate) => candidate.id === background.id);
    if (!preset) return undefined;
    layers = [veilLayer, ...preset.layers];
    color = preset.color;
  } else if (background?.kind === "image" && pictureUrl) {
    layers = [veilLayer, { image: cssUrl(pictureUrl), size: "cover" }];
    picture = true;
  } else {
    return undefined;
  }
  const style: CSSProperties = {
    backgroundImage: layers.map((layer) => layer.image).join(", "),
    backgroundSize: layers.map((layer) => layer.size ?? "auto").join(", "),
  };
  if (color) style.backgroundColor = color;
  if (picture) {
    style.backgroundPosition = "center";
    style.backgroundRepeat = "no-repeat";
  }
  return style;
}

/** Fills its container behind the content with the chat's background; ignores the pointer. */
export function ChatBackgroundLayer({ own, shared }: { own: ChatBackground | null | undefined; shared: ChatBackground | null | undefined }) {
  const background = effectiveBackground(own, shared);
  const pictureUrl = usePreviewSource(background?.kind === "image" ? background.path : undefined);
  const style = backgroundStyle(background, pictureUrl);
  if (!style) return null;
  return <div aria-hidden="true" data-chat-background="" className="pointer-events-none absolute inset-0" style={style} />;
}

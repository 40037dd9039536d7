import { render, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { apiProviderRegistry } from "../ipc/state";
import { previewUrl } from "../shell";
import { fakeShell } from "../test/fakeShell";
import { AgentLogo } from "./AgentLogo";
import { backgroundStyle, ChatBackgroundLayer, effectiveBackground } from "./background";
import { forgetPreview, usePreviewSource } from "./preview";

const shell = fakeShell();
const existing = new Set(["/pics/a.png", "/pics/b.png", "/pics/sky.jpg"]);

beforeEach(() => {
  shell.reset();
  shell.handle(({ cmd, args }) => {
    if (cmd !== "allow_preview") return null;
    const path = args.path as string;
    if (!existing.has(path)) throw `${path} is no longer there`;
    return null;
  });
});

describe("preview access", () => {
  it("asks once per path, and again after the path was forgotten", async () => {
    const first = renderHook(() => usePreviewSource("/pics/a.png"));
    const second = renderHook(() => usePreviewSource("/pics/a.png"));
    await waitFor(() => expect(first.result.current).toBe(previewUrl("/pics/a.png")));
    await waitFor(() => expect(second.result.current).toBe(previewUrl("/pics/a.png")));
    // Allowed paths answer at once, without asking.
    const third = renderHook(() => usePreviewSource("/pics/a.png"));
    expect(third.result.current).toBe(previewUrl("/pics/a.png"));
    expect(shell.callsOf("allow_preview")).toEqual([{ path: "/pics/a.png" }]);

    forgetPreview("/pics/a.png");
    const again = renderHook(() => usePreviewSource("/pics/a.png"));
    expect(again.result.current).toBeUndefined();
    await waitFor(() => expect(again.result.current).toBe(previewUrl("/pics/a.png")));
    expect(shell.callsOf("allow_preview")).toHaveLength(2);
  });

  it("gives nothing for no path or a refused one, and drops an answer for a path no longer shown", async () => {
    expect(renderHook(() => usePreviewSource(undefined)).result.current).toBeUndefined();
    const gone = renderHook(() => usePreviewSource("/pics/gone.png"));
    await waitFor(() => expect(shell.callsOf("allow_preview")).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(gone.result.current).toBeUndefined();

    const moving = renderHook(({ path }) => usePreviewSource(path), { initialProps: { path: "/pics/b.png" } });
    moving.rerender({ path: "/pics/gone.png" });
    await waitFor(() => expect(shell.callsOf("allow_preview")).toHaveLength(3));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(moving.result.current).toBeUndefined();
  });
});

describe("chat backgrounds", () => {
  const layer = (container: HTMLElement) => container.querySelector<HTMLElement>("[data-chat-background]");

  it("shows the chat's own preset even when the shared default is a picture", () => {
    expect(effectiveBackground({ kind: "preset", id: "mint" }, { kind: "image", path: "/pics/sky.jpg" })).toEqual({
      kind: "preset",
      id: "mint",
    });
    expect(effectiveBackground(null, { kind: "none" })).toEqual({ kind: "none" });
    const { container } = render(
      <ChatBackgroundLayer own={{ kind: "preset", id: "mint" }} shared={{ kind: "image", path: "/pics/sky.jpg" }} />,
    );
    expect(layer(container)).not.toBeNull();
    expect(shell.callsOf("allow_preview")).toEqual([]);
  });

  it("draws a picture once it is allowed, and nothing for a picture that cannot be", async () => {
    const shown = render(<ChatBackgroundLayer own={null} shared={{ kind: "image", path: "/pics/sky.jpg" }} />);
    expect(layer(shown.container)).toBeNull();
    await waitFor(() => expect(layer(shown.container)).not.toBeNull());
    expect(backgroundStyle({ kind: "image", path: "/pics/sky.jpg" }, previewUrl("/pics/sky.jpg"))).toMatchObject({
      backgroundImage: expect.stringContaining(`url("${previewUrl("/pics/sky.jpg")}")`),
      backgroundSize: "auto, cover",
      backgroundPosition: "center",
    });
    const missing = render(<ChatBackgroundLayer own={{ kind: "image", path: "/pics/gone.jpg" }} shared={null} />);
    await waitFor(() => expect(shell.callsOf("allow_preview")).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(layer(missing.container)).toBeNull();
  });

  it.each([
    [{ kind: "none" } as const, undefined],
    [{ kind: "preset", id: "no-such-preset" } as const, undefined],
    [{ kind: "image", path: "/pics/sky.jpg" } as const, undefined],
  ])("draws no style for %j without a usable picture", (background, url) => {
    expect(backgroundStyle(background, url)).toBeUndefined();
  });

  it("veils a preset with the editor colour at the given percentage", () => {
    const style = backgroundStyle({ kind: "preset", id: "grid" }, undefined, 60)!;
    expect(style.backgroundImage).toMatch(/^linear-gradient\(color-mix\(in srgb, var\(--bg-editor\) 60%, transparent\)/);
    expect(style.backgroundSize).toBe("auto, 24px 24px, 24px 24px");
    expect(style.backgroundColor).toBe("var(--bg-editor)");
  });
});

describe("agent logos", () => {
  it.each([
    ["claude", {}, "claude"],
    ["t3", {}, "t3"],
    ["api", { model: "deep/chat" }, "deepseek"],
    ["api", { preset: "custom" }, "generic"],
    ["api", { model: "nobody/x" }, "generic"],
  ] as const)("%s %j draws the %s mark", (kind, props, mark) => {
    apiProviderRegistry.set("deep", { preset: "deepseek", name: "DeepSeek", logo: null });
    const { container } = render(<AgentLogo kind={kind} {...props} />);
    expect(container.querySelector("svg")!.dataset.logo).toBe(mark);
  });

  it("prefers a provider's own picture, as decoration", () => {
    apiProviderRegistry.set("own", { preset: "deepseek", name: "Own", logo: "data:image/png;base64,AAAA" });
    const { container } = render(<AgentLogo kind="api" model="own/m" size={16} />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(img.getAttribute("alt")).toBe("");
    expect(img.getAttribute("width")).toBe("16");
  });
});

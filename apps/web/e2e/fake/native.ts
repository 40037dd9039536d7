// A stand-in for the native half of the window shell, for the browser tests. It speaks the page protocol
// of docs/shell-protocol.md exactly: the page's real relay script runs over a `webkit.messageHandlers`
// stand-in whose replies come from here, events and channel messages are sent by evaluating the same
// scripts the native side evaluates, and previews are served under the preview base it announces.
// It records every call, answers the commands the tests need with the engine's own sentences, and can
// play scripted "agent-event" sequences.

import { readFileSync } from "node:fs";
import type { Page, Route } from "playwright-core";
import { answerCall, channelId, channelScript, eventScript, type Call, type CallHandler } from "./wire";

const relaySource = readFileSync(new URL("../../src/shell/native-relay.js", import.meta.url), "utf8");

/** The shell plug-in commands window "main" may call; every other "plugin:" name is refused. */
const allowedPluginCommands = new Set(
  [
    "app|bundle_type app|identifier app|name app|register_listener app|remove_listener app|supports_multiple_windows",
    "app|version app|shell_version dialog|message dialog|open dialog|save event|emit event|emit_to event|listen",
    "event|unlisten image|from_bytes image|from_path image|new image|rgba image|size menu|append menu|create_default",
    "menu|get menu|insert menu|is_checked menu|is_enabled menu|items menu|new menu|popup menu|prepend menu|remove",
    "menu|remove_at menu|set_accelerator menu|set_as_app_menu menu|set_as_help_menu_for_nsapp menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp menu|set_checked menu|set_enabled menu|set_icon menu|set_text menu|text",
    "opener|open_url opener|reveal_item_in_dir path|basename path|dirname path|extname path|is_absolute path|join",
    "path|normalize path|resolve path|resolve_directory resources|close tray|get_by_id tray|new tray|remove_by_id",
    "tray|set_icon tray|set_icon_as_template tray|set_icon_with_as_template tray|set_menu",
    "tray|set_show_menu_on_left_click tray|set_temp_dir_path tray|set_title tray|set_tooltip tray|set_visible",
    "webview|get_all_webviews webview|internal_toggle_devtools webview|webview_position webview|webview_size",
    "window|activity_name window|available_monitors window|current_monitor window|cursor_position",
    "window|get_all_windows window|inner_position window|inner_size window|internal_toggle_maximize",
    "window|is_always_on_top window|is_closable window|is_decorated window|is_enabled window|is_focused",
    "window|is_fullscreen window|is_maximizable window|is_maximized window|is_minimizable window|is_minimized",
    "window|is_resizable window|is_visible window|monitor_from_point window|outer_position window|outer_size",
    "window|primary_monitor window|scale_factor window|scene_identifier window|theme window|title",
  ]
    .join(" ")
    .split(" ")
    .map((name) => `plugin:${name}`),
);

const openableUrl = /^(mailto:|tel:|http:\/\/|https:\/\/)/;

export interface PreviewFile {
  body: Buffer;
  contentType: string;
}

export class FakeNative {
  /** Every call the page made, in order. */
  readonly calls: Call[] = [];
  /** Local files that exist for "allow_preview" and the preview URLs. */
  readonly files = new Map<string, PreviewFile>();
  /** Paths "allow_preview" has allowed. */
  readonly allowed = new Set<string>();
  /** Answers the dialogs give, in order; an empty queue means the person cancelled. */
  readonly dialogAnswers: unknown[] = [];
  /** The version "plugin:app|version" reports. */
  version = "26.11.10";

  private readonly handlers = new Map<string, CallHandler>();
  private readonly nextSeq = new Map<number, number>();
  private page: Page | undefined;

  constructor() {
    this.on("log_renderer", () => null);
    this.on("allow_preview", ({ args }) => {
      const path = String(args.path);
      if (!this.files.has(path)) throw `${path} is no longer there`;
      this.allowed.add(path);
      return null;
    });
    this.on("open_url", ({ args }) => {
      if (!/^(https?|mailto|tel):/i.test(String(args.url))) throw "Quorbelin only opens web and mail links";
      return null;
    });
    this.on("plugin:app|version", () => this.version);
    // The updater of a build that cannot install, before any check.
    this.on("update_status", () => ({ currentVersion: this.version, canInstall: false, state: { status: "idle" }, notes: null }));
    this.on("check_for_updates", () => null);
    for (const dialog of ["open", "save", "message"]) {
      this.on(`plugin:dialog|${dialog}`, () => (this.dialogAnswers.length ? this.dialogAnswers.shift() : dialog === "message" ? false : null));
    }
    this.on("plugin:opener|open_url", ({ args }) => {
      if (!openableUrl.test(String(args.url))) throw `Not allowed to open url ${String(args.url)}`;
      return null;
    });
  }

  /** Answers a command: return the value, or throw the error sentence. */
  on(cmd: string, handler: CallHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** The channel the page passed in the last call of a command, under that argument key. */
  channelOf(cmd: string, key: string): number {
    const args = this.callsOf(cmd).at(-1);
    const id = channelId(args?.[key]);
    if (id === undefined) throw new Error(`no channel in the last ${cmd} call`);
    return id;
  }

  /** Installs the fake into a page before it loads; `origin` is where the page is served. */
  async install(page: Page, origin: string): Promise<void> {
    this.page = page;
    const previewBase = `${origin}/__preview`;
    await page.exposeBinding("__quorbelinFakePost", (_source, text: string) => answerCall(text, (call) => this.dispatch(call)));
    await page.addInitScript({
      content: [
        "window.webkit = { messageHandlers: { quorbelin: { postMessage: (text) => window.__quorbelinFakePost(text) } } };",
        `window.__quorbelin = { previewBase: ${JSON.stringify(previewBase)} };`,
        relaySource,
      ].join("\n"),
    });
    await page.route(`${previewBase}/**`, (route) => this.servePreview(route, previewBase));
    // A reload starts a new page: channels of the old one are gone.
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) this.nextSeq.clear();
    });
  }

  /** Sends a window event, as the native side does. */
  async emit(name: string, payload: unknown): Promise<void> {
    await this.target().evaluate(eventScript(name, payload));
  }

  /**
   * Sends channel messages in one evaluation. Each gets the channel's next sequence number; `order`
   * (indexes into `payloads`) delivers them in another order, as a racing native side might.
   */
  async send(channel: number, payloads: unknown[], order?: number[]): Promise<void> {
    const first = this.nextSeq.get(channel) ?? 0;
    this.nextSeq.set(channel, first + payloads.length);
    const messages = payloads.map((payload, index) => ({ id: channel, seq: first + index, payload }));
    const sent = order ? order.map((index) => messages[index]) : messages;
    await this.target().evaluate(channelScript(sent));
  }

  /** Plays "agent-event" envelopes for one thread, `everyMs` apart. */
  async playAgentEvents(threadId: string, events: unknown[], everyMs = 0): Promise<void> {
    for (const event of events) {
      await this.emit("agent-event", { threadId, event });
      if (everyMs > 0) await new Promise((resolve) => setTimeout(resolve, everyMs));
    }
  }

  private target(): Page {
    if (!this.page) throw new Error("the fake is not installed in a page");
    return this.page;
  }

  private dispatch(call: Call): unknown {
    this.calls.push(call);
    const handler = this.handlers.get(call.cmd);
    if (call.cmd.startsWith("plugin:")) {
      if (!allowedPluginCommands.has(call.cmd)) throw `Command ${call.cmd} not allowed by ACL`;
      return handler ? handler(call) : null;
    }
    if (!handler) throw `Command ${call.cmd} not found`;
    return handler(call);
  }

  private async servePreview(route: Route, previewBase: string): Promise<void> {
    const path = decodeURIComponent(new URL(route.request().url()).pathname.slice(new URL(previewBase).pathname.length));
    const file = this.files.get(path);
    if (!file || !this.allowed.has(path)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
  }
}

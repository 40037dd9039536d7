import { beforeEach, describe, expect, it } from "vitest";
import { fakeShell } from "../test/fakeShell";
import * as groups from "./commands";
import { commands } from "./commands";
import { API_PROVIDERS_CHANGED } from "./events";
import { agentStatusCache, apiProviderRegistry, providerName, providerOfModel } from "./state";
import type { AgentStatus, ProviderView } from "./types";

const shell = fakeShell();

beforeEach(() => {
  shell.reset();
  agentStatusCache.statuses.clear();
  agentStatusCache.inFlight.clear();
  apiProviderRegistry.clear();
});

/** Every command the native router knows, by the name it matches byte for byte. */
const nativeCommands = `restart_to_update update_status check_for_updates list_files is_folder watch_project open_url
reveal_file open_in_editor open_file read_file missing_files file_media revert_file accept_file git_changes git_branch
git_file_diff turn_files turn_file_diff add_project create_project rename_project relocate_project remove_project
create_folder rename_folder remove_folder list_folders set_collapsed get_collapsed create_thread get_thread list_threads
delete_thread clear_thread rename_thread reorder_threads set_last_thread get_last_thread checkpoints restore_checkpoint
fork_thread set_thread_effort set_thread_role set_thread_plan_mode set_thread_access_mode set_thread_model
set_thread_archived set_thread_compact_window set_thread_pinned set_thread_favorite set_thread_background edit_queued
remove_queued stop_subagent cancel_turn send_message steer_queued resume_queued stop_goal respond_approval run_checks
answer_secret allow_preview save_pasted_text save_pasted_image attachment_for_path save_text_file copy_text
clipboard_files paste_clipboard_image clipboard_editor_data import_background_image scan_imports import_threads
get_settings save_settings list_mcp_servers mcp_tool_budget list_plugins list_scheduled_tasks save_scheduled_task
remove_scheduled_task list_skills watch_skills unwatch_skills watch_agents log_channels log_renderer terminal_attach
terminal_detach terminal_list terminal_resize terminal_write install_cli detect_agent claude_command claude_info
codex_command codex_info create_agent list_agents open_agent list_models fetch_api_models save_api_provider
remove_api_provider list_api_providers save_mcp_server remove_mcp_server restart_mcp_server list_cli_mcp_servers
enable_cli_mcp_server refresh_cli_mcp_server open_mcp_config get_usage terminal_spawn terminal_close terminal_shells
read_log export_logs open_logs_folder open_thread_logs open_skill open_skills_folder open_plugins_folder
default_permission_rules computer_action computer_screenshot run_scheduled_task`.split(/\s+/);

const status = (kind: AgentStatus["kind"], version: string): AgentStatus => ({
  kind,
  installed: true,
  version,
  signedIn: true,
  detail: "",
});

const provider = (id: string, name: string): ProviderView => ({
  id,
  name,
  preset: "custom",
  baseUrl: "http://127.0.0.1:1234/v1",
  enabled: true,
  models: [],
  headers: [],
  keyEnv: null,
  keyStore: null,
  logo: null,
  systemPrompt: "",
  hasKey: false,
});

/** A call that stays open until the test settles it. */
function gate<T>() {
  let settle!: { resolve(value: T): void; reject(error: unknown): void };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

describe("the wrappers", () => {
  it("cover every native command, with method names unique across the groups", async () => {
    const { commands: merged, ...rest } = groups;
    const methods = Object.values(rest)
      .filter((group) => typeof group === "object")
      .flatMap((group) => Object.keys(group));
    expect(new Set(methods).size).toBe(methods.length);
    expect(Object.keys(merged)).toHaveLength(methods.length);

    const answers: Record<string, unknown> = {
      list_api_providers: [],
      save_api_provider: provider("p", "P"),
      list_threads: [],
      get_thread: { id: "x", messages: [] },
    };
    shell.handle(({ cmd }) => answers[cmd] ?? null);
    for (const method of Object.values(merged)) {
      await (method as (...args: unknown[]) => Promise<unknown>)("x", "y", "z", 1, 2, () => {});
    }
    expect(new Set(shell.calls.map(({ cmd }) => cmd))).toEqual(new Set(nativeCommands));
    expect(nativeCommands).toHaveLength(131);
  });

  it("send the argument keys the native side reads", async () => {
    await commands.saveMcpServer("files", { command: "npx" });
    await commands.createThread("t1", null, "codex", null, "supervised", null, null, false);
    await commands.respondApproval("t1", "a1", true, undefined, undefined);
    await commands.getUsage("claude");
    expect(shell.calls.map(({ args }) => args)).toEqual([
      { name: "files", previous: null, server: { command: "npx" } },
      {
        request: {
          id: "t1",
          projectId: null,
          agent: "codex",
          model: null,
          accessMode: "supervised",
          effort: null,
          compactWindow: null,
          planMode: false,
        },
      },
      { threadId: "t1", approvalId: "a1", allow: true },
      { kind: "claude", refresh: false },
    ]);
  });
});

describe("detectAgent", () => {
  it("shares a call in flight, answers from the cache, and asks again on refresh", async () => {
    let version = 0;
    shell.handle(() => status("codex", `1.${++version}`));
    const [first, second] = await Promise.all([commands.detectAgent("codex"), commands.detectAgent("codex")]);
    expect(first).toBe(second);
    expect(shell.callsOf("detect_agent")).toHaveLength(1);
    await expect(commands.detectAgent("codex")).resolves.toBe(first);
    expect(shell.callsOf("detect_agent")).toHaveLength(1);
    await expect(commands.detectAgent("codex", true)).resolves.toMatchObject({ version: "1.2" });
    expect(shell.callsOf("detect_agent")).toEqual([{ kind: "codex" }, { kind: "codex" }]);
  });

  it("keeps the earlier status when a detection fails, and retries on the next call", async () => {
    shell.handle(() => status("claude", "2.0"));
    const known = await commands.detectAgent("claude");
    shell.handle(() => {
      throw "Could not run claude";
    });
    await expect(commands.detectAgent("claude", true)).rejects.toBe("Could not run claude");
    expect(agentStatusCache.inFlight.size).toBe(0);
    expect(agentStatusCache.statuses.get("claude")).toBe(known);
    await expect(commands.detectAgent("claude", true)).rejects.toBe("Could not run claude");
    expect(shell.callsOf("detect_agent")).toHaveLength(3);
  });
});

describe("API providers", () => {
  it("a saved provider joins the registry, drops only the api detection and notifies the page", async () => {
    shell.handle(({ cmd, args }) => (cmd === "detect_agent" ? status(args.kind as "api", "1") : provider("local", "Local")));
    await commands.detectAgent("api");
    await commands.detectAgent("codex");
    let notices = 0;
    const count = () => notices++;
    window.addEventListener(API_PROVIDERS_CHANGED, count);
    try {
      const view = await commands.saveApiProvider(provider("", "Local"), { action: "keep" });
      expect(view.id).toBe("local");
      expect(notices).toBe(1);
      expect([...agentStatusCache.statuses.keys()]).toEqual(["codex"]);
      expect(providerName("local/qwen3")).toBe("Local");
      await commands.detectAgent("api");
      await commands.removeApiProvider("local");
      expect(notices).toBe(2);
    } finally {
      window.removeEventListener(API_PROVIDERS_CHANGED, count);
    }
    expect(shell.callsOf("detect_agent")).toEqual([{ kind: "api" }, { kind: "codex" }, { kind: "api" }]);
  });

  it("lists the providers before the api models, and goes on when that list fails", async () => {
    const providers = gate<ProviderView[]>();
    shell.handle(({ cmd }) => (cmd === "list_api_providers" ? providers.promise : [{ id: "acme/m1", label: "m1", isLegacy: false }]));
    const models = commands.listModels("api");
    await Promise.resolve();
    expect(shell.calls.map(({ cmd }) => cmd)).toEqual(["list_api_providers"]);
    providers.resolve([provider("acme", "Acme")]);
    await models;
    expect(providerOfModel("acme/m1")).toEqual({ preset: "custom", name: "Acme", logo: null });
    expect(providerOfModel("")).toBeUndefined();
    expect(providerOfModel("unknown/m")).toBeUndefined();

    shell.handle(({ cmd }) => {
      if (cmd === "list_api_providers") throw "Could not read providers.json";
      return [];
    });
    await expect(commands.listModels("api")).resolves.toEqual([]);
  });
});

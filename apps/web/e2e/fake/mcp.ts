// The engine's MCP servers in memory, behind the fake native layer: Quorbelin's own servers with their
// states, tools and hidden secret values, the agent programs' servers, and the tool budget.

import type { CliGroup, McpServer, ServerView, ToolInfo } from "../../src/ipc/types";
import type { FakeNative } from "./native";

export interface HeldServer {
  server: McpServer;
  status: ServerView["status"];
  error: string | null;
  /** Reads of the list still to answer "starting" before the server is ready. */
  startingReads: number;
}

/** A key that is the same for the same server wherever it is configured, as the engine's is. */
export function fakeIdentity(server: { command?: string | null; args?: readonly string[] | null; url?: string | null }): string {
  return `id:${JSON.stringify([server.command ?? null, server.args ?? [], server.url ?? null])}`;
}

/** The tools a fake server lists: `count` of them named after the server. */
export function fakeTools(prefix: string, count: number): ToolInfo[] {
  return Array.from({ length: count }, (_, at) => ({ name: `${prefix}_${at}`, description: `Tool ${at} of ${prefix}` }));
}

const hidden = (values: Record<string, string> | undefined) => (values ? Object.fromEntries(Object.keys(values).map((name) => [name, ""])) : undefined);

export class FakeMcp {
  readonly servers = new Map<string, HeldServer>();
  groups: CliGroup[] = [];
  budget = 128;
  /** The tools each server lists once ready, by name; servers without an entry list three. */
  readonly tools = new Map<string, ToolInfo[]>();
  /** Reads a saved or restarted server answers "starting" before it is ready. */
  startingReads = 0;
  /** While set, "save_mcp_server" answers only once it settles. */
  saveGate: Promise<void> | null = null;

  add(name: string, server: McpServer, fields: Partial<HeldServer> = {}): this {
    this.servers.set(name, { server, status: server.disabled ? "off" : "ready", error: null, startingReads: 0, ...fields });
    return this;
  }

  private held(name: string): HeldServer {
    const held = this.servers.get(name);
    if (!held) throw `No MCP server named ${name}`;
    return held;
  }

  view(name: string, held: HeldServer): ServerView {
    const { server } = held;
    if (held.startingReads > 0) {
      held.startingReads -= 1;
      return { ...this.record(server), name, status: "starting", tools: [], error: null, identity: fakeIdentity(server), file: "/home/ann/.config/quorbelin/mcp.json" };
    }
    if (held.status === "starting") held.status = "ready";
    const ready = held.status === "ready";
    return {
      ...this.record(server),
      name,
      status: held.status,
      tools: ready ? (this.tools.get(name) ?? fakeTools(name, 3)) : [],
      error: held.error,
      identity: fakeIdentity(server),
      file: "/home/ann/.config/quorbelin/mcp.json",
    };
  }

  /** The server as the list shows it: secret values left out. */
  private record(server: McpServer): McpServer {
    const shown: McpServer = { ...server };
    if (server.env) shown.env = hidden(server.env);
    if (server.headers) shown.headers = hidden(server.headers);
    return shown;
  }

  install(fake: FakeNative): this {
    fake
      .on("list_mcp_servers", () => [...this.servers].map(([name, held]) => this.view(name, held)))
      .on("list_cli_mcp_servers", () =>
        this.groups.map((group) => ({
          ...group,
          servers: group.servers.map((server) => {
            const shown = structuredClone(server);
            // A program lists its tools once and is done on the next read.
            if (server.status === "listing") server.status = "ready";
            return shown;
          }),
        })),
      )
      .on("mcp_tool_budget", () => this.budget)
      .on("save_mcp_server", async ({ args }) => {
        if (this.saveGate) await this.saveGate;
        const name = String(args.name).trim();
        const previous = (args.previous as string | null | undefined) ?? null;
        const server = structuredClone(args.server as McpServer);
        if (name === "") throw "The server needs a name";
        if (previous === null && this.servers.has(name)) throw `There is already a server named ${name}`;
        const before = previous === null ? undefined : this.held(previous);
        // An empty secret value keeps the one held.
        for (const key of ["env", "headers"] as const) {
          const values = server[key];
          if (!values) continue;
          for (const [variable, value] of Object.entries(values)) if (value === "") values[variable] = before?.server[key]?.[variable] ?? "";
        }
        if (previous !== null) this.servers.delete(previous);
        this.servers.set(name, { server, status: server.disabled ? "off" : "starting", error: null, startingReads: server.disabled ? 0 : this.startingReads });
        return null;
      })
      .on("remove_mcp_server", ({ args }) => {
        this.held(String(args.name));
        this.servers.delete(String(args.name));
        return null;
      })
      .on("restart_mcp_server", ({ args }) => {
        const held = this.held(String(args.name));
        held.status = "starting";
        held.error = null;
        held.startingReads = this.startingReads;
        return null;
      })
      .on("refresh_cli_mcp_server", ({ args }) => {
        for (const group of this.groups) for (const server of group.servers) if (server.key === args.key) server.status = "listing";
        return null;
      })
      .on("enable_cli_mcp_server", ({ args }) => {
        const found = this.groups.flatMap((group) => group.servers).find((server) => server.key === args.key);
        if (!found) throw "That server is no longer configured";
        const server: McpServer = found.url ? { url: found.url } : { command: found.command ?? "", args: found.args };
        this.add(found.name, server);
        return null;
      })
      .on("open_mcp_config", () => null);
    return this;
  }
}

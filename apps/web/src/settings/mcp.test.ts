import { describe, expect, it } from "vitest";
import type { CliGroup, CliServer, ServerView } from "../ipc/types";
import {
  budgetWarning,
  displayCommand,
  filterCards,
  keepUnchanged,
  mergeCards,
  needsPolling,
  pairsText,
  parseImport,
  readPairs,
  splitCommandLine,
  statusText,
  toolBudget,
  typedServer,
  withTools,
} from "./mcp";

const tools = (...names: string[]) => names.map((name) => ({ name, description: `does ${name}` }));

function own(name: string, fields: Partial<ServerView> = {}): ServerView {
  return { name, status: "ready", tools: [], error: null, identity: `id-${name}`, file: "/home/ann/.config/quorbelin/mcp.json", command: "npx", args: [name], ...fields };
}

function cli(name: string, fields: Partial<CliServer> = {}): CliServer {
  return {
    key: `id-${name}`,
    name,
    scope: "user",
    project: null,
    file: "/home/ann/.claude.json",
    command: "npx",
    args: [name],
    url: null,
    env: [],
    status: "ready",
    relayed: false,
    tools: [],
    error: null,
    ...fields,
  };
}

describe("cards", () => {
  it("merges the same server from Quorbelin and the programs into one card with the better status", () => {
    const groups: CliGroup[] = [
      { agent: "claude", file: "/home/ann/.claude.json", servers: [cli("files", { status: "ready", tools: tools("read") }), cli("git", { project: "/work/app", scope: "local" })] },
      { agent: "codex", file: "/home/ann/.codex/config.toml", servers: [cli("files", { status: "listing", key: "id-files" })] },
    ];
    const cards = mergeCards([own("files", { status: "error", error: "exited" })], groups);
    expect(cards.map((card) => [card.id, card.status, card.uses.map((use) => use.client)])).toEqual([
      ["id-files", "ready", ["quorbelin", "claude", "codex"]],
      ["id-git", "ready", ["claude"]],
    ]);
    // The card keeps Quorbelin's server and takes the first tools listed.
    expect(cards[0].own?.name).toBe("files");
    expect(cards[0].tools.map((tool) => tool.name)).toEqual(["read"]);
    expect(cards[1].uses[0].scope).toBe("Local · /work/app");
    expect(cards[1].own).toBeNull();
  });

  it.each([
    ["a worse status stays behind", ["ready", "error"], "ready"],
    ["signin beats listing", ["listing", "signin"], "signin"],
    ["listing beats error", ["error", "listing"], "listing"],
    ["unapproved beats off", ["off", "unapproved"], "unapproved"],
  ] as const)("%s", (_, [first, second], shown) => {
    const groups: CliGroup[] = [
      { agent: "claude", file: "", servers: [cli("x", { status: first })] },
      { agent: "codex", file: "", servers: [cli("x", { status: second })] },
    ];
    expect(mergeCards([], groups)[0].status).toBe(shown);
  });

  it("names the environment of a local server, the headers of a remote one, and the program's names", () => {
    const cards = mergeCards(
      [own("a", { env: { TOKEN: "" } }), own("b", { command: undefined, args: undefined, url: "https://mcp.example.com", headers: { Authorization: "" } })],
      [{ agent: "codex", file: "", servers: [cli("c", { env: ["API_KEY"] })] }],
    );
    expect(cards.map((card) => [card.target, card.envNames])).toEqual([
      ["npx a", ["TOKEN"]],
      ["https://mcp.example.com", ["Authorization"]],
      ["npx c", ["API_KEY"]],
    ]);
  });

  it.each([
    ["error", { status: "error" }, "Error"],
    ["starting", { status: "starting" }, "…"],
    ["unapproved", { status: "unapproved" }, "Not approved"],
    ["signs in without tools", { status: "signin" }, "Signs in"],
    ["one tool", { tools: tools("a") }, "1 tool"],
    ["all on", { tools: tools("a", "b") }, "2 tools"],
    ["some off", { tools: tools("a", "b", "c"), disabledTools: ["b"] }, "2 of 3 tools"],
  ] as const)("the status column when %s", (_, fields, text) => {
    expect(statusText(mergeCards([own("s", fields as Partial<ServerView>)], [])[0])).toBe(text);
  });

  it("filters by client and by a name or a tool matching the search", () => {
    const cards = mergeCards([own("Files", { tools: tools("read") }), own("git", { tools: [{ name: "log", description: "Reads the history" }] })], [
      { agent: "claude", file: "", servers: [cli("web")] },
    ]);
    const names = (client: Parameters<typeof filterCards>[1], search: string) => filterCards(cards, client, search).map((card) => card.name);
    expect(names(null, "")).toEqual(["Files", "git", "web"]);
    expect(names("claude", "")).toEqual(["web"]);
    expect(names(null, "FIL")).toEqual(["Files"]);
    expect(names(null, "history")).toEqual(["git"]);
    expect(names("claude", "git")).toEqual([]);
  });

  it("keeps the card read before when nothing in it changed", () => {
    const before = mergeCards([own("a"), own("b", { status: "starting" })], []);
    const after = keepUnchanged(before, mergeCards([own("a"), own("b", { status: "ready" })], []));
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
  });

  it("polls while a server of Quorbelin's starts or a program lists tools, and only then", () => {
    expect(needsPolling([own("a", { status: "starting" })], [])).toBe(true);
    expect(needsPolling([own("a")], [{ agent: "claude", file: "", servers: [cli("b", { status: "listing" })] }])).toBe(true);
    expect(needsPolling([own("a", { status: "error" })], [{ agent: "claude", file: "", servers: [cli("b", { status: "signin" })] }])).toBe(false);
  });

  it("warns when the tools on of the ready servers outgrow the budget", () => {
    const many = (count: number, prefix: string) => tools(...Array.from({ length: count }, (_, at) => `${prefix}${at}`));
    const cards = mergeCards(
      [
        own("a", { tools: many(100, "a") }),
        own("b", { tools: many(40, "b"), disabledTools: ["b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"] }),
        own("c", { status: "error", tools: many(50, "c") }),
      ],
      [],
    );
    const budget = toolBudget(cards, 128);
    expect(budget).toEqual({ on: 130, budget: 128, over: true });
    expect(budgetWarning(budget)).toBe("130 tools are on, and an API request takes 128. The last 2 are left out; turn some off on a server's page.");
    expect(toolBudget(cards, 130).over).toBe(false);
  });
});

describe("command line", () => {
  it.each([
    ["plain words", ["npx", "-y", "@scope/pkg@1.2", "--dir=~/work", "a,b:c+d%"], "npx -y @scope/pkg@1.2 --dir=~/work a,b:c+d%"],
    ["a blank inside an argument", ["node", "my server.js"], 'node "my server.js"'],
    ["an empty argument", ["tool", "--x", ""], 'tool --x ""'],
    ["quotes", ["echo", 'say "hi"', "it's"], 'echo "say \\"hi\\"" "it\'s"'],
    ["a backslash", ["run", "C:\\tools", "a\\"], 'run "C:\\\\tools" "a\\\\"'],
  ])("%s shows quoted and splits back into the same words", (_, words, shown) => {
    const [command, ...args] = words;
    expect(displayCommand({ command, args })).toBe(shown);
    expect(splitCommandLine(shown)).toEqual(words);
  });

  it.each([
    ["blanks of any length", "  a \t b  ", ["a", "b"]],
    ["a backslash outside quotes", "a\\ b c\\\"d", ["a b", 'c"d']],
    ["single quotes take a backslash as it is", "'a\\b' ''", ["a\\b", ""]],
    ["quotes join the word around them", 'x"y z"w', ["xy zw"]],
    ["an unclosed quote runs to the end", '"a b', ["a b"]],
  ])("splits %s", (_, text, words) => {
    expect(splitCommandLine(text)).toEqual(words);
  });

  it("shows a remote server's URL", () => {
    expect(displayCommand({ url: "https://mcp.example.com/x", command: "ignored" })).toBe("https://mcp.example.com/x");
  });

  it("saves an edited server with its empty argument and what it had besides", () => {
    const former = { command: "tool", args: ["--x", ""], env: { TOKEN: "" }, disabled: true, disabledTools: ["a"], share: true };
    const shown = displayCommand(former);
    expect(typedServer(shown, pairsText(former.env, "env"), former)).toEqual(former);
    expect(typedServer(" HTTPS://mcp.example.com ", "Authorization: ••••••\nX-Team: blue", null)).toEqual({
      url: "HTTPS://mcp.example.com",
      headers: { Authorization: "", "X-Team": "blue" },
    });
  });
});

describe("environment and header text", () => {
  it("shows hidden values as dots and reads them back as empty", () => {
    expect(pairsText({ TOKEN: "", MODE: "fast" }, "env")).toBe("TOKEN=••••••\nMODE=fast");
    expect(pairsText({ Authorization: "" }, "headers")).toBe("Authorization: ••••••");
    expect(readPairs("TOKEN=••••••\nMODE = a=b \n=no name\nno separator\n  \n", "env")).toEqual({ TOKEN: "", MODE: "a=b" });
    expect(readPairs("Authorization: ••••••\nX-Url: https://a.b:8080\n: x", "headers")).toEqual({ Authorization: "", "X-Url": "https://a.b:8080" });
  });
});

describe("JSON import", () => {
  it.each([
    [
      "two servers under mcpServers",
      '{"mcpServers": {"files": {"command": "npx", "args": ["-y", "files"], "env": {"A": "1"}, "type": "stdio"}, "web": {"url": "https://w.example", "headers": {"K": "v"}, "disabled": true}}}',
      "",
      {
        servers: [
          { name: "files", server: { command: "npx", args: ["-y", "files"], env: { A: "1" } } },
          { name: "web", server: { url: "https://w.example", headers: { K: "v" }, disabled: true } },
        ],
      },
    ],
    ["a table under servers, skipping what is no server", '{"servers": {"a": {"command": "a"}, "b": {"note": 1}}}', "", { servers: [{ name: "a", server: { command: "a" } }] }],
    ["one server takes the typed name", '{"command": "uvx", "args": ["mcp-git"]}', " git ", { servers: [{ name: "git", server: { command: "uvx", args: ["mcp-git"] } }] }],
    ["one server without a name", '{"command": "uvx"}', "  ", { error: "Give the server a name" }],
    ["an array", '[{"command": "uvx"}]', "x", { error: "That JSON is not an object" }],
    ["text that is no JSON", "{mcpServers", "x", { error: "That JSON is not an object" }],
    ["nothing usable", '{"mcpServers": {"a": {"cmd": "x"}}}', "x", { error: "No servers with a command or URL in that JSON" }],
  ])("%s", (_, text, name, result) => {
    expect(parseImport(text, name)).toEqual(result);
  });
});

describe("tool switches", () => {
  it("switches only the listed tools and keeps the others as they were", () => {
    const server = { command: "x", disabledTools: ["a", "z"] };
    expect(withTools(server, ["a", "b"], false).disabledTools).toEqual(["z", "a", "b"]);
    expect(withTools(server, ["a", "b"], true).disabledTools).toEqual(["z"]);
  });
});

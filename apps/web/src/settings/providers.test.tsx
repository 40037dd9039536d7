import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { agentStatusCache } from "../ipc/state";
import type { AgentKind, ApiProvider, KeyChange, ProviderView, Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { ProviderEditor } from "./ProviderEditor";
import { agentsInStep, HIDDEN_VALUE, keyChange, keyEnvPlaceholder, logoSize, modelFieldInput, movedToFront, newProvider, presets, providerSummary, sentHeaders, shownHeaders, withModel, withSystemPrompt } from "./providers";
import { ProvidersPage } from "./ProvidersPage";

const shell = fakeShell();
beforeEach(() => {
  shell.reset();
  agentStatusCache.statuses.clear();
  agentStatusCache.inFlight.clear();
  agentStatusCache.queued.clear();
});

function view(fields: Partial<ProviderView> = {}): ProviderView {
  return { ...newProvider(presets[1]), id: "acme", name: "Acme", baseUrl: "http://127.0.0.1:9/v1", hasKey: false, ...fields };
}

const models = (...ids: string[]) => ids.map((id) => ({ id, name: null }));

describe("provider summaries", () => {
  it.each([
    [{}, "No models · no key"],
    [{ models: [{ id: "deepseek-chat", name: "DeepSeek Chat" }], keyStore: "keychain" as const }, "DeepSeek Chat · key in system keychain"],
    [{ models: models("a", "b"), keyStore: "file" as const }, "a, b · key in Quorbelin's config folder"],
    [{ models: models("a", "b", "c"), keyEnv: "ACME_KEY", keyStore: "keychain" as const }, "3 models · key from $ACME_KEY"],
  ])("%j reads %j", (fields, text) => {
    expect(providerSummary(view(fields))).toBe(text);
  });
});

describe("the built-in agent follows the providers", () => {
  it.each<[string, AgentKind[], Partial<ProviderView>[], AgentKind[] | null]>([
    ["an enabled provider with models adds api at the end", ["codex", "claude"], [{ models: models("m") }], ["codex", "claude", "api"]],
    ["one without models does not", ["claude"], [{ models: [] }], null],
    ["a disabled one takes api away", ["api", "claude"], [{ enabled: false, models: models("m") }], ["claude"]],
    ["no providers take api away", ["claude", "api"], [], ["claude"]],
    ["agreeing lists write nothing", ["claude", "api"], [{ enabled: false }, { models: models("m") }], null],
    ["nor when api is rightly absent", ["claude"], [{ enabled: false, models: models("m") }], null],
  ])("%s", (_, agents, providers, expected) => {
    expect(agentsInStep(agents, providers.map((fields) => view(fields)))).toEqual(expected);
  });

  it("moves the chosen default to the front, keeping the others' order", () => {
    expect(movedToFront(["claude", "codex", "api", "opencode"], "api")).toEqual(["api", "claude", "codex", "opencode"]);
    expect(movedToFront(["claude", "codex"], "claude")).toEqual(["claude", "codex"]);
  });

  it("drops a system prompt of blanks and keeps a real one as typed", () => {
    expect(withSystemPrompt({ claude: "Be brief.", codex: "x" }, "claude", " \n\t")).toEqual({ codex: "x" });
    expect(withSystemPrompt({}, "codex", "  Use tabs. ")).toEqual({ codex: "  Use tabs. " });
  });
});

describe("the key change a save sends", () => {
  it.each<[string, Parameters<typeof keyChange>[0], KeyChange]>([
    ["a stored key left alone is kept", { useEnv: false, saved: true, remove: false, typed: "" }, { action: "keep" }],
    ["switching to a variable clears the stored key", { useEnv: true, saved: true, remove: false, typed: "sk-old" }, { action: "clear" }],
    ["a variable with nothing stored keeps", { useEnv: true, saved: false, remove: false, typed: "" }, { action: "keep" }],
    ["removal asked clears", { useEnv: false, saved: true, remove: true, typed: "" }, { action: "clear" }],
    ["a typed key is sent exactly as typed", { useEnv: false, saved: false, remove: false, typed: " sk-new " }, { action: "set", key: " sk-new " }],
    ["blanks are no key", { useEnv: false, saved: true, remove: false, typed: "   " }, { action: "keep" }],
  ])("%s", (_, state, change) => {
    expect(keyChange(state)).toEqual(change);
  });

  it("names the variable after the preset", () => {
    expect(keyEnvPlaceholder("deepseek")).toBe("DEEPSEEK_API_KEY");
    expect(keyEnvPlaceholder("open-router")).toBe("OPEN_ROUTER_API_KEY");
    expect(keyEnvPlaceholder("custom")).toBe("API_API_KEY");
  });
});

describe("model chips and header values", () => {
  it("adds trimmed ids once, and splits at commas keeping the text after the last", () => {
    expect(withModel(models("a"), " b ")).toEqual(models("a", "b"));
    expect(withModel(models("a"), "a")).toEqual(models("a"));
    expect(withModel(models("a"), "  ")).toEqual(models("a"));
    expect(modelFieldInput([], "a,b")).toEqual({ models: models("a"), text: "b" });
    expect(modelFieldInput(models("a"), "a, c,,d,")).toEqual({ models: models("a", "c", "d"), text: "" });
    expect(modelFieldInput([], "qwen")).toEqual({ models: [], text: "qwen" });
  });

  it("masks stored header values and sends an untouched one back empty", () => {
    const shown = shownHeaders([
      { name: "x-api-key", value: "" },
      { name: "", value: "" },
    ]);
    expect(shown).toEqual([
      { name: "x-api-key", value: HIDDEN_VALUE },
      { name: "", value: "" },
    ]);
    expect(sentHeaders([...shown, { name: "X-Org", value: "acme" }])).toEqual([
      { name: "x-api-key", value: "" },
      { name: "", value: "" },
      { name: "X-Org", value: "acme" },
    ]);
  });

  it.each([
    [1024, 512, 128, 64],
    [64, 64, 64, 64],
    [300, 1, 128, 1],
    [0, 0, 128, 128],
    [129, 128, 128, 127],
  ])("a %i×%i logo is stored as %i×%i", (width, height, storedWidth, storedHeight) => {
    expect(logoSize(width, height)).toEqual({ width: storedWidth, height: storedHeight });
  });
});

describe("provider editor", () => {
  function editor(provider: ApiProvider, keySaved = false) {
    const done: number[] = [];
    render(<ProviderEditor provider={provider} keySaved={keySaved} onDone={() => done.push(1)} />);
    return done;
  }
  const chips = () => screen.queryAllByTestId("model-chip").map((chip) => chip.textContent);

  it("edits the model chips with Enter, a comma, leaving the field and Backspace; a duplicate is listed once", () => {
    editor(newProvider(presets[1]));
    const field = screen.getByRole("textbox", { name: "Add model id" });
    expect(field.getAttribute("placeholder")).toBe("Add a model id, then Enter");
    fireEvent.change(field, { target: { value: "gpt-x" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.change(field, { target: { value: "a,b" } });
    expect(chips()).toEqual(["gpt-x", "a"]);
    expect((field as HTMLInputElement).value).toBe("b");
    fireEvent.blur(field);
    expect(chips()).toEqual(["gpt-x", "a", "b"]);
    fireEvent.change(field, { target: { value: "a" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(chips()).toEqual(["gpt-x", "a", "b"]);
    expect(field.getAttribute("placeholder")).toBe("Add a model");
    fireEvent.keyDown(field, { key: "Backspace" });
    expect(chips()).toEqual(["gpt-x", "a"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove gpt-x" }));
    expect(chips()).toEqual(["a"]);
  });

  it("saves a stored header untouched as empty, and the typed key only in the key change", async () => {
    shell.handle(({ cmd }) => (cmd === "save_api_provider" ? view() : null));
    const done = editor({ ...view({ keyStore: "keychain", headers: [{ name: "x-api-key", value: "" }] }) }, true);
    expect((screen.getByRole("textbox", { name: "Header 1 value" }) as HTMLInputElement).value).toBe(HIDDEN_VALUE);
    const key = screen.getByLabelText("API key");
    expect(key.getAttribute("placeholder")).toBe("Saved in the system keychain");
    fireEvent.click(screen.getByRole("button", { name: "Remove the saved key" }));
    expect(key.getAttribute("placeholder")).toBe("Key will be removed");
    fireEvent.change(key, { target: { value: "sk-typed" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(done).toEqual([1]));
    const [saved] = shell.callsOf("save_api_provider");
    expect(saved.key).toEqual({ action: "set", key: "sk-typed" });
    expect(saved.provider).toMatchObject({ headers: [{ name: "x-api-key", value: "" }], keyEnv: null });
    expect(JSON.stringify(saved.provider)).not.toContain("sk-typed");
  });

  it("arms Remove on the first click and removes on the second", async () => {
    const done = editor(view());
    const remove = screen.getByRole("button", { name: "Remove" });
    fireEvent.click(remove);
    expect(shell.callsOf("remove_api_provider")).toEqual([]);
    expect(remove.textContent).toBe("Remove provider and key");
    fireEvent.click(remove);
    await waitFor(() => expect(done).toEqual([1]));
    expect(shell.callsOf("remove_api_provider")).toEqual([{ id: "acme" }]);
  });
});

describe("providers page", () => {
  function mount(settings: Settings, providers: ProviderView[]) {
    shell.handle(({ cmd, args }) => {
      if (cmd === "list_api_providers") return providers;
      if (cmd === "detect_agent") return { kind: args.kind, installed: args.kind === "codex", version: "1.0", signedIn: true, detail: "" };
      if (cmd === "list_models") return [];
      return null;
    });
    const held = { settings };
    const props = { permissionsFocus: null, section: "providers" as const, onImported: () => {} };
    const view = render(<ProvidersPage settings={settings} updateSettings={update} {...props} />);
    async function update(change: Settings | ((current: Settings) => Settings)) {
      held.settings = typeof change === "function" ? change(held.settings) : change;
      view.rerender(<ProvidersPage settings={held.settings} updateSettings={update} {...props} />);
    }
    return held;
  }

  it("detects each program from the cache and afresh, again on focus, and writes agents only when the providers disagree", async () => {
    const base = { ...defaultSettings, agents: ["claude", "api"] as AgentKind[] };
    const held = mount(base, [view({ models: models("m") })]);
    await screen.findByText("Ready · v1.0");
    expect(shell.callsOf("detect_agent").filter((args) => args.kind === "codex")).toHaveLength(2);
    expect(held.settings).toBe(base);
    expect(screen.getByRole("switch", { name: "Connect OpenCode CLI" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("switch", { name: "Connect Codex" }).hasAttribute("disabled")).toBe(false);

    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(shell.callsOf("detect_agent").filter((args) => args.kind === "codex")).toHaveLength(3));

    fireEvent.change(screen.getByRole("combobox", { name: "Default for new tasks" }), { target: { value: "api" } });
    expect(held.settings.agents).toEqual(["api", "claude"]);
  });

  it("takes api out of agents when no provider can answer", async () => {
    const held = mount({ ...defaultSettings, agents: ["api", "claude"] }, [view({ enabled: false, models: models("m") })]);
    await waitFor(() => expect(held.settings.agents).toEqual(["claude"]));
    expect(screen.queryByRole("group", { name: "Vision model" })).toBeNull();
    expect(screen.queryByRole("group", { name: "Default for new tasks" })).toBeNull();
    expect(screen.getByTestId("provider-summary").textContent).toBe("m · no key");
  });
});

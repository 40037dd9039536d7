// The engine's API providers in memory, for the browser tests of the Providers page: it keeps keys and
// header values the way the engine does (never in an answer; an empty header value keeps the stored
// one) and answers a model list request from a fixed list.

import type { ApiModel, ApiProvider, KeyChange, ModelsQuery, ProviderView } from "../../src/ipc/types";
import type { FakeNative } from "./native";

export interface StoredProvider extends ApiProvider {
  /** The key the engine keeps for it, if any. */
  key: string | null;
}

const badUrl = "The base URL must start with http:// or https://";

export class FakeProviders {
  readonly providers: StoredProvider[] = [];
  /** What "fetch_api_models" answers. */
  models: ApiModel[] = [];
  /** Kinds "install_cli" refuses, with the sentence it refuses them with. */
  readonly installFailures = new Map<string, string>();
  private nextId = 1;

  view(provider: StoredProvider): ProviderView {
    const { key: _, ...shown } = provider;
    return { ...structuredClone(shown), headers: provider.headers.map((header) => ({ name: header.name, value: "" })), hasKey: provider.keyEnv !== null || provider.keyStore !== null };
  }

  install(fake: FakeNative): this {
    fake
      .on("list_api_providers", () => this.providers.map((provider) => this.view(provider)))
      .on("save_api_provider", ({ args }) => {
        const provider = structuredClone(args.provider as ApiProvider);
        const change = args.key as KeyChange;
        if (provider.name.trim() === "") throw "Give the provider a name";
        if (!/^https?:\/\//.test(provider.baseUrl.trim())) throw badUrl;
        const stored = this.providers.find((held) => held.id === provider.id);
        if (provider.keyEnv !== null && provider.keyEnv.trim() === "") provider.keyEnv = null;
        const headers = provider.headers
          .filter((header) => header.name.trim() !== "")
          .map((header) => ({ name: header.name.trim(), value: header.value.trim() || stored?.headers.find((held) => held.name === header.name.trim())?.value || "" }));
        const next: StoredProvider = {
          ...provider,
          id: stored?.id ?? (provider.name.toLowerCase().replace(/[^a-z0-9]+/g, "-") || `p${this.nextId++}`),
          headers,
          key: stored?.key ?? null,
          keyStore: stored?.keyStore ?? null,
        };
        if (change.action === "set" && change.key.trim() !== "") {
          next.key = change.key.trim();
          next.keyStore = "keychain";
        } else if (change.action === "clear") {
          next.key = null;
          next.keyStore = null;
        }
        if (stored) this.providers.splice(this.providers.indexOf(stored), 1, next);
        else this.providers.push(next);
        return this.view(next);
      })
      .on("remove_api_provider", ({ args }) => {
        const at = this.providers.findIndex((held) => held.id === args.id);
        if (at !== -1) this.providers.splice(at, 1);
        return null;
      })
      .on("fetch_api_models", ({ args }) => {
        const query = args.query as ModelsQuery;
        if (!/^https?:\/\//.test(query.baseUrl.trim())) throw badUrl;
        return structuredClone(this.models);
      })
      .on("install_cli", ({ args }) => {
        const failure = this.installFailures.get(String(args.kind));
        if (failure) throw failure;
        return null;
      });
    return this;
  }
}

// The AI Tokenomics section: token counts, the context warning, the resume question, chat titles, and per
// connected agent when a task is compacted and which model new tasks use.

import type { Settings } from "../ipc/types";
import { agentKinds, agentLabels } from "../shared/labels";
import { AlertLine, SettingRow, Switch } from "./blocks";
import { ModelSelect, TokenChoice } from "./controls";
import { useSettingsChange } from "./GeneralPage";
import type { SettingsPageProps } from "./SettingsDialog";
import { compactChoices, compactKeys, warnLevels } from "./system";

export function TokensPage({ settings, updateSettings }: SettingsPageProps) {
  const [error, change] = useSettingsChange(updateSettings);
  const tokens = settings.tokens;
  const setTokens = (fields: Partial<Settings["tokens"]>) => change((current) => ({ ...current, tokens: { ...current.tokens, ...fields } }));
  const connected = agentKinds.filter((kind) => settings.agents.includes(kind));
  return (
    <div className="flex flex-col">
      <SettingRow title="Show token counts" description="Context, cache reads and writes, input and output under each finished reply">
        <Switch label="Show token counts" on={tokens.showUsage} onChange={(showUsage) => setTokens({ showUsage })} />
      </SettingRow>
      <SettingRow title="Warn above" description="Shows an above-threshold context warning below Worked for and above the divider">
        <TokenChoice label="Warn above" value={tokens.warnAbove} levels={warnLevels} onChange={(warnAbove) => setTokens({ warnAbove })} />
      </SettingRow>
      <SettingRow title="Ask before resuming a large task" description="When its prompt cache has expired, so resuming would re-read the whole context">
        <Switch label="Ask before resuming a large task" on={tokens.askBeforeResume} onChange={(askBeforeResume) => setTokens({ askBeforeResume })} />
      </SettingRow>
      <SettingRow title="Generate chat and task titles">
        <Switch label="Generate chat and task titles" on={tokens.generateTitles} onChange={(generateTitles) => setTokens({ generateTitles })} />
      </SettingRow>
      {connected.map((kind) => {
        const key = compactKeys[kind];
        const stored = tokens[key] as number;
        const title = `${agentLabels[kind]} compacts at`;
        return (
          <SettingRow key={`compact-${kind}`} title={title} description="Compacts a task once its context reaches this. Default leaves it to the agent, near the model's full window">
            <TokenChoice label={title} value={stored} levels={compactChoices(stored)} zero="Default" onChange={(window) => setTokens({ [key]: window })} />
          </SettingRow>
        );
      })}
      {connected.map((kind) => (
        <SettingRow key={`model-${kind}`} title={`${agentLabels[kind]} model`} description="Used by new tasks. A smaller model spends fewer tokens on each turn">
          <ModelSelect
            kind={kind}
            label={`${agentLabels[kind]} model for new tasks`}
            empty="Default"
            value={tokens.defaultModels[kind] ?? null}
            onChange={(model) =>
              change((current) => {
                const { [kind]: _, ...rest } = current.tokens.defaultModels;
                return { ...current, tokens: { ...current.tokens, defaultModels: model === null ? rest : { ...rest, [kind]: model } } };
              })
            }
          />
        </SettingRow>
      ))}
      <AlertLine text={error} />
    </div>
  );
}

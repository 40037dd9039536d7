// The Skills section: the skills in the skills folder, kept current by a watch while the page is open,
// switched on and off through the settings' list of disabled skills, and the folder they live in.

import { useEffect, useState } from "react";
import { commands } from "../ipc";
import type { SkillsView } from "../ipc/types";
import { open } from "../shell";
import { errorText, shortHome } from "../shared/format";
import { Icon } from "../workspace/icons";
import { useSigils } from "./AgentsPage";
import { AlertLine, FilterPill, inputClass, LetterAvatar, SettingRow, Switch } from "./blocks";
import { nothingShown, shownSkills, skillPlace, switchedOff, type SkillFilter } from "./catalog";
import { useSettingsChange } from "./GeneralPage";
import type { SettingsPageProps } from "./SettingsDialog";

const example = [
  "skills/",
  "├── release-notes/",
  "│   ├── SKILL.md",
  "│   └── template.md",
  "└── review-ui/",
  "    ├── SKILL.md",
  "    └── scripts/",
  "        └── measure.sh",
  "",
  "release-notes/SKILL.md",
  "---",
  "name: release-notes",
  "description: Draft release notes from the commits since the last tag",
  "---",
  "Read template.md, then list the commits since the last tag…",
].join("\n");

/**
 * The skills view from the watch: its answer, then every change it sends. A change sent before the
 * answer arrives is newer than the list the answer was read from, so that answer is dropped. When the
 * watch cannot start, the list is read once and the failure is kept to show.
 */
function useWatchedSkills(generation: number): [SkillsView | null, (view: SkillsView) => void, string | null] {
  const [view, setView] = useState<SkillsView | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let streamed = false;
    setFailure(null);
    commands
      .watchSkills((message) => {
        if (!live) return;
        streamed = true;
        setView(message);
      })
      .then(
        (answer) => {
          if (live && !streamed) setView(answer);
        },
        (error: unknown) => {
          if (!live) return;
          setFailure(errorText(error));
          commands.listSkills().then(
            (once) => live && setView(once),
            (again: unknown) => live && setFailure(errorText(again)),
          );
        },
      );
    return () => {
      live = false;
    };
  }, [generation]);

  // Only when the page goes: a restarted watch replaces the one before it.
  useEffect(() => () => void commands.unwatchSkills().catch(() => {}), []);

  return [view, setView, failure];
}

export function SkillsPage({ settings, updateSettings }: SettingsPageProps) {
  const [generation, setGeneration] = useState(0);
  const [view, setView, watchFailure] = useWatchedSkills(generation);
  const [changeError, change] = useSettingsChange(updateSettings);
  const [actionError, setActionError] = useState<string | null>(null);
  const [filter, setFilter] = useState<SkillFilter>("all");
  const [search, setSearch] = useState("");
  const sigil = useSigils().skills;

  const act = async (work: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await work();
    } catch (failure) {
      setActionError(errorText(failure));
    }
  };

  const setFolder = (dir: string | null) =>
    act(async () => {
      await updateSettings((current) => ({ ...current, skillsDir: dir }));
      setGeneration((held) => held + 1);
    });

  const error = actionError ?? changeError ?? watchFailure;
  if (!view) return <AlertLine text={error} />;

  const on = view.skills.filter((skill) => skill.enabled).length;
  const shown = shownSkills(view.skills, filter, search);
  const pill = (which: SkillFilter) => () => setFilter((held) => (held === which ? "all" : which));

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <FilterPill active={filter === "all"} onClick={() => setFilter("all")}>
          All {view.skills.length}
        </FilterPill>
        <FilterPill active={filter === "on"} onClick={pill("on")}>
          On {on}
        </FilterPill>
        <FilterPill active={filter === "off"} onClick={pill("off")}>
          Off {view.skills.length - on}
        </FilterPill>
        <input
          className={`${inputClass} flex-1`}
          aria-label="Search skills"
          placeholder="Search skills"
          spellCheck={false}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <button type="button" className="btn" onClick={() => void act(() => commands.openSkillsFolder())}>
          <Icon name="folder" />
          Open folder
        </button>
      </div>
      <div className="flex flex-col divide-y divide-border rounded-[var(--radius)] border border-border">
        {shown.map((skill) => (
          <div key={skill.path} className={`flex items-center gap-2 px-3 py-2 ${skill.enabled ? "" : "opacity-60"}`}>
            <LetterAvatar name={skill.name} size={24} />
            <span className="shrink-0 font-semibold" title={skillPlace(skill.path, view.dir, shortHome)}>
              {sigil}
              {skill.name}
            </span>
            <span className="min-w-0 flex-1 truncate text-[length:var(--fs-sm)] text-fg-muted" title={skill.description ?? undefined}>
              {skill.description}
            </span>
            <button type="button" className="btn" aria-label={`Edit ${skill.name}`} onClick={() => void act(() => commands.openSkill(skill.path))}>
              Edit
            </button>
            <Switch
              label={`${sigil}${skill.name}`}
              on={skill.enabled}
              onChange={(enabled) => {
                setView({ ...view, skills: view.skills.map((held) => (held.path === skill.path ? { ...held, enabled } : held)) });
                change((current) => ({ ...current, disabledSkills: switchedOff(current.disabledSkills, skill.name, enabled) }));
              }}
            />
          </div>
        ))}
        {shown.length === 0 && <p className="px-3 py-4 text-center text-fg-muted">{nothingShown(search, "", "No skills")}</p>}
      </div>
      <AlertLine text={error} />
      <SettingRow title="Folder" description={view.dir}>
        {settings.skillsDir !== null && (
          <button type="button" className="btn" onClick={() => void setFolder(null)}>
            Use default
          </button>
        )}
        <button
          type="button"
          className="btn"
          onClick={() =>
            void act(async () => {
              const chosen = await open({ directory: true, defaultPath: view.dir || undefined });
              if (chosen) await setFolder(chosen);
            })
          }
        >
          Change…
        </button>
      </SettingRow>
      <span className="mt-2 font-semibold">Example</span>
      <pre className="mono overflow-x-auto rounded-[var(--radius)] border border-border bg-panel p-3 text-[length:var(--fs-xs)]">{example}</pre>
    </div>
  );
}

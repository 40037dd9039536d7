// The Projects section: whether checks run after a task, by default and per project, removing a project
// with its tasks, and running the setup again.

import { commands } from "../ipc";
import { errorText } from "../shared/format";
import { confirm } from "../shell";
import { refreshProjects } from "../workspace/collapsed";
import { Icon } from "../workspace/icons";
import { SettingRow, Switch, AlertLine } from "./blocks";
import { useSettingsChange } from "./GeneralPage";
import type { SettingsPageProps } from "./SettingsDialog";
import { useState } from "react";

/** The checks setting with a project's own answer set, or taken away (none). */
export function withProjectChecks(checks: { afterEveryTask: boolean; projects: Record<string, boolean> }, projectId: string, answer: boolean | null) {
  const { [projectId]: _, ...rest } = checks.projects;
  return { ...checks, projects: answer === null ? rest : { ...rest, [projectId]: answer } };
}

export function ProjectsPage({ settings, updateSettings, onImported }: SettingsPageProps) {
  const [changeError, change] = useSettingsChange(updateSettings);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const checks = settings.checks;

  // Asked first, as the sidebar asks: the project's tasks go with it.
  const remove = async (id: string, name: string) => {
    setRemoveError(null);
    try {
      if (!(await confirm(`Remove ${name} and its tasks?`, { title: "Remove project", kind: "warning" }))) return;
      await commands.removeProject(id);
      await refreshProjects(updateSettings);
      onImported();
    } catch (failure) {
      setRemoveError(errorText(failure));
    }
  };

  return (
    <div className="flex flex-col">
      <SettingRow title="Run checks after every task" description="The default for projects that have not answered for themselves. Only a task that changed a file is checked.">
        <Switch
          label="Run checks after every task"
          on={checks.afterEveryTask}
          onChange={(on) => change((current) => ({ ...current, checks: { ...current.checks, afterEveryTask: on } }))}
        />
      </SettingRow>
      {settings.projects.length === 0 && <p className="py-3 text-fg-muted">No projects yet</p>}
      {settings.projects.map((project) => {
        const own = Object.hasOwn(checks.projects, project.id) ? checks.projects[project.id] : null;
        return (
          <div key={project.id} role="group" aria-label={project.name} className="flex items-center gap-3 border-b border-border py-2.5">
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="font-semibold">{project.name}</span>
              <span className="mono truncate text-[length:var(--fs-sm)] text-fg-muted">{project.path}</span>
            </div>
            {own !== null && (
              <button
                type="button"
                className="link text-[length:var(--fs-sm)]"
                aria-label={`Use the default checks setting in ${project.name}`}
                onClick={() => change((current) => ({ ...current, checks: withProjectChecks(current.checks, project.id, null) }))}
              >
                Use the default
              </button>
            )}
            <span className="text-[length:var(--fs-sm)] text-fg-muted">Checks</span>
            <Switch
              label={`Run checks after every task in ${project.name}`}
              on={own ?? checks.afterEveryTask}
              onChange={(on) => change((current) => ({ ...current, checks: withProjectChecks(current.checks, project.id, on) }))}
            />
            <button type="button" className="btn-icon" title="Remove project" aria-label={`Remove ${project.name}`} onClick={() => void remove(project.id, project.name)}>
              <Icon name="trash" />
            </button>
          </div>
        );
      })}
      <AlertLine text={removeError ?? changeError} />
      <div className="pt-4">
        <button type="button" className="btn" onClick={() => change((current) => ({ ...current, onboarded: false }))}>
          Run setup again
        </button>
      </div>
    </div>
  );
}

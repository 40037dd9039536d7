// The composer's two suggestion menus as hooks: the file menu after the file symbol and the command
// menu after the commands, skills or agents symbol. The composer tells them about every change of
// the draft and the selection, draws what they offer above the editor and routes keys to them.

import type { Editor } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useCustomAgents } from "../ipc/agents";
import { commands } from "../ipc/commands";
import type { Agent, AgentKind, ProviderSlashCommand, Skill } from "../ipc/types";
import { commandEntries, commandToken, fileItems, fileTrigger, insertion, matchEntries, menuKind, type CommandToken, type FileItem, type MenuEntry } from "./menus";
import { currentSigils } from "./sigils";
import { agentCommandNames as commandNamesOf, localCommand } from "./slashTable";

type Key = Pick<KeyboardEvent, "key" | "shiftKey">;

const move = (index: number, by: number, length: number) => (index + by + length) % length;

// ---- Files ----------------------------------------------------------------------------------------

interface FileMenu {
  from: number;
  to: number;
  items: FileItem[];
  active: number;
}

export function useFileMentions(files: readonly string[]) {
  const [menu, setMenu] = useState<FileMenu | null>(null);
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const filesRef = useRef(files);
  filesRef.current = files;
  const editorRef = useRef<Editor | null>(null);
  // Escape closes the menu until the draft changes.
  const dismissed = useRef<PMNode | null>(null);

  /** Asked by the editor at every change of the draft or the selection. */
  const suggestion = useCallback((editor: Editor) => {
    editorRef.current = editor;
    const trigger = editor.state.doc === dismissed.current ? null : fileTrigger(editor.state, currentSigils().files);
    if (!trigger) return setMenu(null);
    const items = fileItems(filesRef.current, trigger.query);
    setMenu((held) => {
      const same = held && held.items.length === items.length && held.items.every((item, i) => item.id === items[i].id);
      return { from: trigger.from, to: trigger.to, items, active: same ? held.active : 0 };
    });
  }, []);

  const pick = useCallback((item: FileItem) => {
    const editor = editorRef.current;
    const held = menuRef.current;
    if (!editor || !held) return;
    editor
      .chain()
      .focus()
      .insertContentAt({ from: held.from, to: held.to }, [
        { type: "mention", attrs: { id: item.id, label: item.label } },
        { type: "text", text: " " },
      ])
      .run();
  }, []);

  /** Whether the key is the menu's: all of them while it is open, but Enter without items sends. */
  const ownsKey = useCallback((event: Key) => !!menuRef.current && !(event.key === "Enter" && menuRef.current.items.length === 0), []);

  const handleKey = useCallback(
    (event: Key): boolean => {
      const held = menuRef.current;
      const editor = editorRef.current;
      if (!held || !editor) return false;
      const active = held.items[held.active];
      if (event.key === "Escape") {
        dismissed.current = editor.state.doc;
        setMenu(null);
        return true;
      }
      if (!active) return false;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        setMenu({ ...held, active: move(held.active, event.key === "ArrowDown" ? 1 : -1, held.items.length) });
        return true;
      }
      if (event.key === "Tab" && active.id.endsWith("/")) {
        // Into the folder: the menu stays open on what it holds.
        editor.chain().focus().insertContentAt({ from: held.from, to: held.to }, currentSigils().files + active.id).run();
        return true;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        pick(active);
        return true;
      }
      return false;
    },
    [pick],
  );

  const known = useMemo(() => {
    const set = new Set<string>();
    for (const file of files) {
      set.add(file);
      for (let at = file.indexOf("/"); at >= 0; at = file.indexOf("/", at + 1)) set.add(file.slice(0, at + 1));
    }
    return set;
  }, [files]);
  const hasFile = useCallback((path: string) => known.has(path), [known]);

  return { menu, suggestion, pick, ownsKey, handleKey, hasFile, setActive: (active: number) => menu && setMenu({ ...menu, active }) };
}

// ---- Commands, skills and agents ------------------------------------------------------------------

export function useCommandMenu(
  agent: AgentKind,
  projectId: string | null,
  slashCommands: readonly ProviderSlashCommand[],
  onChange: (markdown: string) => void,
  onSelectSlashCommand: (name: string) => boolean,
) {
  const [token, setToken] = useState<CommandToken | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [active, setActive] = useState(0);
  const optionRef = useRef<HTMLElement | null>(null);

  const raw = token?.text.toLowerCase() ?? null;
  const query = raw !== null && (agent !== "antigravity" || raw.startsWith("&")) ? raw : null;
  const kind = menuKind(query ?? "");

  // Skills are read again each time a skill query starts or ends, so a skill made meanwhile shows.
  const skillQuery = query !== null && kind === "skill";
  const [skills, setSkills] = useState<Skill[]>([]);
  useEffect(() => {
    let live = true;
    commands
      .listSkills()
      .then((view) => live && setSkills(view.skills.filter((skill) => skill.enabled)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [skillQuery]);

  // The project's own agents join the watched ones; an answer counts only for the project and the
  // watched list it was asked for.
  const agentQuery = query !== null && kind === "agent";
  const stored = useCustomAgents().agents;
  const [listed, setListed] = useState<{ projectId: string | null; stored: readonly Agent[]; agents: Agent[] } | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .listAgents(projectId)
      .then((agents) => live && setListed({ projectId, stored, agents }))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [agentQuery, projectId, stored]);
  const customAgents = listed && listed.projectId === projectId && listed.stored === stored ? listed.agents : stored;

  const entries = useMemo((): MenuEntry[] => {
    if (kind === "skill") return skills.map((skill) => ({ name: `$${skill.name}`, description: skill.description || "Skill" }));
    if (kind === "agent") return customAgents.map((entry) => ({ name: `&${entry.name}`, description: entry.description || "Agent" }));
    return commandEntries(agent, slashCommands);
  }, [kind, skills, customAgents, agent, slashCommands]);
  const matches = useMemo(() => (query === null ? [] : matchEntries(entries, query)), [entries, query]);
  const menuOpen = !dismissed && query !== null && (token!.whole || matches.length > 0);
  const activeIndex = Math.min(active, Math.max(0, matches.length - 1));
  const activeCommand = matches[activeIndex] ?? null;

  const agentCommandNames = useMemo(() => commandNamesOf(agent, slashCommands), [agent, slashCommands]);
  const skillsRef = useRef(skills);
  skillsRef.current = skills;
  const customAgentsRef = useRef(customAgents);
  customAgentsRef.current = customAgents;
  const namesRef = useRef(agentCommandNames);
  namesRef.current = agentCommandNames;

  const draftChanged = useCallback((editor: Editor) => {
    setDismissed(false);
    setActive(0);
    setToken(commandToken(editor.state, currentSigils()));
  }, []);
  const selectionChanged = useCallback((editor: Editor) => setToken(commandToken(editor.state, currentSigils())), []);

  const latest = useRef({ token, onChange, onSelectSlashCommand, menuOpen, matches, activeCommand, activeIndex });
  latest.current = { token, onChange, onSelectSlashCommand, menuOpen, matches, activeCommand, activeIndex };

  const insert = useCallback((editor: Editor, name: string) => {
    const at = latest.current.token;
    if (!at) return;
    const how = insertion(name, at);
    const content = how.chip
      ? [{ type: how.chip, attrs: how.chip === "goalCommand" ? {} : { name: how.name } }, { type: "text", text: " " }]
      : [{ type: "text", text: `${name} ` }];
    if (!how.whole) return void editor.chain().focus().insertContentAt({ from: at.from, to: at.to }, content).run();
    editor.chain().setContent({ type: "doc", content: [{ type: "paragraph", content }] }, { emitUpdate: false }).focus("end").run();
    latest.current.onChange(editor.getMarkdown());
    draftChanged(editor);
  }, [draftChanged]);

  /** A row picked with the mouse: the chat may carry the command out itself. */
  const select = useCallback(
    (editor: Editor, name: string) => {
      const at = latest.current.token;
      if ((at?.whole || localCommand(name)) && latest.current.onSelectSlashCommand(name)) {
        editor.commands.clearContent(false);
        latest.current.onChange("");
        draftChanged(editor);
        return;
      }
      insert(editor, name);
    },
    [insert, draftChanged],
  );

  const handleKey = useCallback(
    (editor: Editor, event: Key): boolean => {
      const { menuOpen: open, matches: found, activeCommand: current, activeIndex: index, token: at } = latest.current;
      if (!open) return false;
      if (event.key === "Escape") {
        setDismissed(true);
        return true;
      }
      if ((event.key === "ArrowDown" || event.key === "ArrowUp") && found.length) {
        setActive(move(index, event.key === "ArrowDown" ? 1 : -1, found.length));
        return true;
      }
      if (!current) return false;
      if (event.key === "Tab" || (event.key === "Enter" && !event.shiftKey && at?.text !== current.name)) {
        insert(editor, current.name);
        return true;
      }
      return false;
    },
    [insert],
  );

  return {
    kind,
    menuOpen,
    matches,
    activeCommand,
    optionRef,
    token,
    skills,
    customAgents,
    skillsRef,
    customAgentsRef,
    agentCommandNames: namesRef,
    draftChanged,
    selectionChanged,
    select,
    handleKey,
    setActive,
  };
}

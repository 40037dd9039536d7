// The composer's two suggestion menus as hooks: the file menu after the file symbol and the command
// menu after the commands, skills or agents symbol. The composer tells them about every change of
// the draft and the selection, draws what they offer above the editor and routes keys to them.

import type { Editor } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useCustomAgents } from "../ipc/agents";
import { commands } from "../ipc/commands";
import type { Agent, AgentKind, ProviderSlashCommand, Skill } from "../ipc/types";
import { commandEntries, commandToken, fileItems, fileTrigger, insertion, matchEntries, menuKind, menuQuery, type CommandToken, type FileItem, type MenuEntry } from "./menus";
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
  const [menu, setShown] = useState<FileMenu | null>(null);
  // Kept in step with the editor as it changes, so that keys pressed before the next render see it.
  const menuRef = useRef<FileMenu | null>(null);
  const setMenu = useCallback((next: FileMenu | null) => {
    menuRef.current = next;
    setShown(next);
  }, []);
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
    const held = menuRef.current;
    const same = held && held.items.length === items.length && held.items.every((item, i) => item.id === items[i].id);
    setMenu({ from: trigger.from, to: trigger.to, items, active: same ? held.active : 0 });
  }, [setMenu]);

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
    [pick, setMenu],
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

  return { menu, suggestion, pick, ownsKey, handleKey, hasFile };
}

// ---- Commands, skills and agents ------------------------------------------------------------------

interface MenuLists {
  agent: AgentKind;
  skills: readonly Skill[];
  customAgents: readonly Agent[];
  slashCommands: readonly ProviderSlashCommand[];
}

/** What the command menu shows for a token: whether it is open, its matches and the active one. */
function menuState(at: { token: CommandToken | null; dismissed: boolean; active: number }, lists: MenuLists) {
  const query = menuQuery(at.token, lists.agent);
  const kind = menuKind(query ?? "");
  let entries: MenuEntry[] = [];
  if (query !== null) {
    if (kind === "skill") entries = lists.skills.map((skill) => ({ name: `$${skill.name}`, description: skill.description || "Skill" }));
    else if (kind === "agent") entries = lists.customAgents.map((entry) => ({ name: `&${entry.name}`, description: entry.description || "Agent" }));
    else entries = commandEntries(lists.agent, lists.slashCommands);
  }
  const matches = query === null ? [] : matchEntries(entries, query);
  const activeIndex = Math.min(at.active, Math.max(0, matches.length - 1));
  return { menuOpen: !at.dismissed && query !== null && (at.token!.whole || matches.length > 0), matches, activeIndex, activeCommand: matches[activeIndex] ?? null };
}

/**
 * Orders the answers of repeated list calls: an answer is taken unless a later call's answer was
 * taken already or the composer is gone. A call asked again meanwhile is not dropped, so typing a
 * symbol while the first list is on its way cannot leave the menu without it.
 */
function useNewest() {
  const state = useRef({ mounted: true, asked: new Map<string, number>(), taken: new Map<string, number>() });
  useEffect(() => {
    const held = state.current;
    held.mounted = true;
    return () => {
      held.mounted = false;
    };
  }, []);
  return useCallback((what: string) => {
    const held = state.current;
    const number = (held.asked.get(what) ?? 0) + 1;
    held.asked.set(what, number);
    return () => {
      if (!held.mounted || number < (held.taken.get(what) ?? 0)) return false;
      held.taken.set(what, number);
      return true;
    };
  }, []);
}

export function useCommandMenu(
  agent: AgentKind,
  projectId: string | null,
  slashCommands: readonly ProviderSlashCommand[],
  onChange: (markdown: string) => void,
  onSelectSlashCommand: (name: string) => boolean,
) {
  // Each piece of state is also kept in a reference that follows the editor at once, so that keys
  // pressed before the next render act on what the person sees typed.
  const [token, setTokenShown] = useState<CommandToken | null>(null);
  const [dismissed, setDismissedShown] = useState(false);
  const [active, setActiveShown] = useState(0);
  const now = useRef({ token: null as CommandToken | null, dismissed: false, active: 0 });
  const setToken = useCallback((next: CommandToken | null) => setTokenShown((now.current.token = next)), []);
  const setDismissed = useCallback((next: boolean) => setDismissedShown((now.current.dismissed = next)), []);
  const setActive = useCallback((next: number) => setActiveShown((now.current.active = next)), []);
  const optionRef = useRef<HTMLElement | null>(null);

  const query = menuQuery(token, agent);
  const kind = menuKind(query ?? "");

  // Skills are read again each time a skill query starts or ends, so a skill made meanwhile shows.
  const skillQuery = query !== null && kind === "skill";
  const [skills, setSkills] = useState<Skill[]>([]);
  const newest = useNewest();
  useEffect(() => {
    const take = newest("skills");
    commands
      .listSkills()
      .then((view) => take() && setSkills(view.skills.filter((skill) => skill.enabled)))
      .catch(() => {});
  }, [skillQuery, newest]);

  // The project's own agents join the watched ones; an answer counts only for the project and the
  // watched list it was asked for.
  const agentQuery = query !== null && kind === "agent";
  const stored = useCustomAgents().agents;
  const [listed, setListed] = useState<{ projectId: string | null; stored: readonly Agent[]; agents: Agent[] } | null>(null);
  useEffect(() => {
    const take = newest("agents");
    commands
      .listAgents(projectId)
      .then((agents) => take() && setListed({ projectId, stored, agents }))
      .catch(() => {});
  }, [agentQuery, projectId, stored, newest]);
  const customAgents = listed && listed.projectId === projectId && listed.stored === stored ? listed.agents : stored;

  const lists = { agent, skills, customAgents, slashCommands };
  const listsRef = useRef(lists);
  listsRef.current = lists;
  const { menuOpen, matches, activeCommand } = useMemo(
    () => menuState({ token, dismissed, active }, { agent, skills, customAgents, slashCommands }),
    [token, dismissed, active, agent, skills, customAgents, slashCommands],
  );

  const agentCommandNames = useMemo(() => commandNamesOf(agent, slashCommands), [agent, slashCommands]);
  const skillsRef = useRef(skills);
  skillsRef.current = skills;
  const customAgentsRef = useRef(customAgents);
  customAgentsRef.current = customAgents;
  const namesRef = useRef(agentCommandNames);
  namesRef.current = agentCommandNames;

  const draftChanged = useCallback(
    (editor: Editor) => {
      setDismissed(false);
      setActive(0);
      setToken(commandToken(editor.state, currentSigils()));
    },
    [setDismissed, setActive, setToken],
  );
  const selectionChanged = useCallback((editor: Editor) => setToken(commandToken(editor.state, currentSigils())), [setToken]);

  const latest = useRef({ onChange, onSelectSlashCommand });
  latest.current = { onChange, onSelectSlashCommand };
  const fresh = useCallback(() => menuState(now.current, listsRef.current), []);

  const insert = useCallback((editor: Editor, name: string) => {
    const at = now.current.token;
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
      const at = now.current.token;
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
      const { menuOpen: open, matches: found, activeCommand: current, activeIndex: index } = fresh();
      const at = now.current.token;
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
    [insert, fresh, setDismissed, setActive],
  );

  return {
    /** Whether the menu is open for the draft as it is now, rendered or not. */
    isOpen: () => fresh().menuOpen,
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
  };
}

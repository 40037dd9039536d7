// The workspace's shortcut commands by name. The keyboard layer binds keys to these names and decides
// when each may run; until then the commands run from the sidebar, the palette and the tests.

export type ShortcutCommand = () => void;

const commands = new Map<string, ShortcutCommand>();

/** Registers a set of commands; returns the function that takes them back. */
export function registerShortcuts(entries: Record<string, ShortcutCommand>): () => void {
  for (const [name, run] of Object.entries(entries)) commands.set(name, run);
  return () => {
    for (const [name, run] of Object.entries(entries)) if (commands.get(name) === run) commands.delete(name);
  };
}

/** Runs a command by name; false when none is registered under it. */
export function runShortcut(name: string): boolean {
  const run = commands.get(name);
  if (!run) return false;
  run();
  return true;
}

/** The key label of a command; none until keys are bound. */
export function keyLabel(_name: string): string | null {
  return null;
}

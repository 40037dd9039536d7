// The native side of one call, as docs/shell-protocol.md describes it: the call's JSON text in, the
// reply's JSON text out. Shared by the browser fake and the unit tests' fake so both speak one protocol.

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers a call with a value, or rejects it by throwing the error sentence (or an Error). */
export type CallHandler = (call: Call) => unknown;

/** The commands whose list of records the engine answers as one table (ipc/table.ts reads it). */
const tableCommands = new Set(["list_threads"]);

/**
 * A list of records as such a table: every key a column in order of first appearance, and a key some
 * record leaves out marked as one whose null cell means left out.
 */
export function asTable(records: readonly Record<string, unknown>[]) {
  const columns: string[] = [];
  for (const record of records) for (const key of Object.keys(record)) if (!columns.includes(key)) columns.push(key);
  const skipped = columns.filter((key) => records.some((record) => !(key in record)));
  const rows = records.map((record) => columns.map((key) => record[key] ?? null));
  return { columns, same: {}, shared: {}, skipped, nested: {}, rows };
}

export async function answerCall(text: string, handle: CallHandler): Promise<string> {
  const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
  try {
    let value = await handle({ cmd, args: args ?? {} });
    if (tableCommands.has(cmd) && Array.isArray(value)) value = asTable(value as Record<string, unknown>[]);
    return JSON.stringify({ id, ok: true, value: value ?? null });
  } catch (error) {
    return JSON.stringify({ id, ok: false, error: error instanceof Error ? error.message : error });
  }
}

/** The script a native side evaluates in the page to send a window event. */
export function eventScript(name: string, payload: unknown): string {
  return `window.__quorbelin&&window.__quorbelin.e(${JSON.stringify(name)},${JSON.stringify(payload ?? null)})`;
}

/** The script a native side evaluates in the page to send channel messages, several at once if it likes. */
export function channelScript(messages: { id: number; seq: number; payload: unknown }[]): string {
  return messages
    .map(({ id, seq, payload }) => `window.__quorbelin&&window.__quorbelin.c(${id},${seq},${JSON.stringify(payload ?? null)})`)
    .join(";");
}

/** The channel number inside a command argument ("__CHANNEL__:7"), or undefined when it is none. */
export function channelId(value: unknown): number | undefined {
  const match = typeof value === "string" ? /^__CHANNEL__:(\d+)$/.exec(value) : null;
  return match ? Number(match[1]) : undefined;
}

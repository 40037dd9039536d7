// The form that adds or edits one of Quorbelin's MCP servers: a name and a command line or URL with its
// environment or headers, or JSON pasted from another program's configuration; and removing a server.

import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import type { ServerView } from "../ipc/types";
import { AlertLine, inputClass, textAreaClass } from "./blocks";
import { displayCommand, isJson, isUrl, pairsText, parseImport, serverRecord, typedServer } from "./mcp";
import type { McpServersState } from "./useMcpServers";

export function McpForm({ editing, act, onClose }: { editing: ServerView | null; act: McpServersState["act"]; onClose: () => void }) {
  const [name, setName] = useState(editing?.name ?? "");
  const [command, setCommand] = useState(editing ? displayCommand(editing) : "");
  const [pairs, setPairs] = useState(editing ? pairsText(editing.url ? editing.headers : editing.env, editing.url ? "headers" : "env") : "");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [armed, setArmed] = useState(false);
  const json = isJson(command);
  const url = isUrl(command);
  const jsonBox = useRef<HTMLTextAreaElement>(null);
  const commandField = useRef<HTMLInputElement>(null);

  // The field turns into a text box (and back) as the text starts with "{": the typing goes on there.
  const wasJson = useRef(json);
  useEffect(() => {
    if (wasJson.current === json) return;
    wasJson.current = json;
    const field = json ? jsonBox.current : commandField.current;
    field?.focus();
    field?.setSelectionRange(field.value.length, field.value.length);
  }, [json]);

  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    setSaving(true);
    let failure: string | null = null;
    const worked = await act(async () => {
      try {
        await work();
      } catch (caught) {
        failure = caught instanceof Error ? caught.message : String(caught);
        throw caught;
      }
    });
    setSaving(false);
    if (worked) onClose();
    else setError(failure);
  };

  const save = () => {
    if (json) {
      const parsed = parseImport(command, name);
      if ("error" in parsed) {
        setError(parsed.error);
        return;
      }
      void run(async () => {
        for (const entry of parsed.servers) await commands.saveMcpServer(entry.name, entry.server, null);
      });
      return;
    }
    const server = typedServer(command, pairs, editing ? serverRecord(editing) : null);
    void run(() => commands.saveMcpServer(name.trim(), server, editing?.name ?? null));
  };

  const remove = () => {
    if (!editing) return;
    if (!armed) {
      setArmed(true);
      return;
    }
    void run(() => commands.removeMcpServer(editing.name));
  };

  const blank = command.trim() === "" || (!json && name.trim() === "");
  return (
    <form
      className="flex max-w-[640px] flex-col gap-3"
      onSubmit={(event) => {
        event.preventDefault();
        if (!saving && !blank) save();
      }}
    >
      <label className="flex flex-col gap-1">
        <span className="font-semibold">Name</span>
        <input className={inputClass} spellCheck={false} autoFocus={name === ""} value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      {json ? (
        <label className="flex flex-col gap-1">
          <span className="font-semibold">JSON</span>
          <textarea ref={jsonBox} className={`${textAreaClass} mono h-[160px]`} spellCheck={false} value={command} onChange={(event) => setCommand(event.target.value)} />
        </label>
      ) : (
        <label className="flex flex-col gap-1">
          <span className="font-semibold">Command or URL</span>
          <input
            ref={commandField}
            className={`${inputClass} mono`}
            spellCheck={false}
            placeholder='npx -y @playwright/mcp@latest, https://…, or {"mcpServers": …}'
            value={command}
            onChange={(event) => setCommand(event.target.value)}
          />
        </label>
      )}
      {!json && (
        <label className="flex flex-col gap-1">
          <span className="font-semibold">{url ? "Headers" : "Environment"}</span>
          <textarea
            className={`${textAreaClass} mono h-[80px]`}
            spellCheck={false}
            placeholder={url ? "Authorization: Bearer …" : "API_KEY=…"}
            value={pairs}
            onChange={(event) => setPairs(event.target.value)}
          />
        </label>
      )}
      <AlertLine text={error} />
      <div className="flex items-center gap-2">
        <button type="submit" className="btn btn-primary" disabled={saving || blank}>
          {saving ? "Saving…" : json ? "Import" : "Save"}
        </button>
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        {editing && (
          <button type="button" className={`btn ml-auto ${armed ? "text-danger" : ""}`} disabled={saving} onClick={remove}>
            {armed ? "Remove server" : "Remove"}
          </button>
        )}
      </div>
    </form>
  );
}

// A chat as a Markdown file: the suggested file name and the text.

import type { Thread } from "../ipc/types";
import { agentLabels } from "../shared/labels";
import { capitalize } from "../shared/format";

export function exportFileName(title: string): string {
  const stem = capitalize(title)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `${stem || "chat"}.md`;
}

export function exportMarkdown(thread: Thread): string {
  const blocks: string[] = [`# ${capitalize(thread.title)}`];
  for (const message of thread.messages) {
    const body: string[] = [];
    if (message.role === "user" || !message.parts?.length) {
      const text = message.text.trim();
      if (text) body.push(text);
    } else {
      let toolBlock = false;
      for (const part of message.parts) {
        if (part.type === "text" || part.type === "plan") {
          const text = part.text.trim();
          if (text) {
            body.push(text);
            toolBlock = false;
          }
        } else if (part.type === "tool") {
          const tool = message.tools.find((held) => held.id === part.id);
          if (!tool) continue;
          const line = `- \`${tool.name}\`${tool.summary ? ` ${tool.summary}` : ""}`;
          if (toolBlock) body[body.length - 1] += `\n${line}`;
          else body.push(line);
          toolBlock = true;
        }
      }
    }
    const error = message.error?.trim();
    if (!body.length && !error) continue;
    blocks.push(`## ${message.role === "user" ? "You" : agentLabels[thread.agent]}`);
    blocks.push(...body);
    if (error) blocks.push(error.split("\n").map((line) => `> ${line}`).join("\n"));
  }
  return `${blocks.join("\n\n")}\n`;
}

import { Editor } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { composerExtensions } from "./extensions";
import { inlineImageMarkdown } from "./state";

// The editor as the composer sets it up, without the page around it.
function editor() {
  const made = new Editor({ extensions: composerExtensions() });
  (made.markdown as unknown as { encodeTextForMarkdown: (text: string) => string }).encodeTextForMarkdown = (text) => text;
  return made;
}

describe("the composer's Markdown", () => {
  it("writes typed text as typed: no entities, no backslashes", () => {
    const e = editor();
    e.commands.insertContent([{ type: "text", text: "1 < 2 and [x] *c* <d> a_b" }]);
    expect(e.getMarkdown()).toBe("1 < 2 and [x] *c* <d> a_b");
  });

  it.each(["/tmp/shot.png", "/tmp/a<b>.png", "/tmp/line\nbreak.png", "/tmp/[x] 100%.png"])("reads an inline picture at %j back as the same picture", (path) => {
    const e = editor();
    const markdown = `see ${inlineImageMarkdown("shot", path)} here`;
    e.commands.setContent(markdown, { contentType: "markdown" });
    expect(e.getMarkdown()).toBe(markdown);
    let id = "";
    e.state.doc.descendants((node) => {
      if (node.type.name === "inlineImage") id = node.attrs.id as string;
    });
    expect(id).toBe(path);
  });

  it("keeps a picture that is not a local path as its Markdown text", () => {
    const e = editor();
    e.commands.setContent("![logo](https://example.com/x.png)", { contentType: "markdown" });
    expect(e.getMarkdown()).toBe("![logo](https://example.com/x.png)");
  });
});

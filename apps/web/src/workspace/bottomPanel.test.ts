import { describe, expect, it } from "vitest";
import { initialBottomPanel, panelAfter, type BottomPanelState, type PanelCommand } from "./bottomPanel";

const closed = initialBottomPanel;
const onTerminal: BottomPanelState = { ...closed, open: true, tab: "terminal" };
const onOutput: BottomPanelState = { ...closed, open: true, tab: "output" };
const onScreen: BottomPanelState = { ...closed, open: true, tab: "screen" };

describe("the panel's commands", () => {
  const cases: [string, BottomPanelState, PanelCommand, boolean, Partial<BottomPanelState>][] = [
    ["terminal.toggle with the focus in a terminal closes", onTerminal, "terminal.toggle", true, { open: false, tab: "terminal", focusTerminal: 0 }],
    ["terminal.toggle elsewhere focuses the terminal", onTerminal, "terminal.toggle", false, { open: true, focusTerminal: 1 }],
    ["terminal.toggle on another tab moves to the terminal", onOutput, "terminal.toggle", true, { open: true, tab: "terminal", focusTerminal: 1 }],
    ["terminal.toggle opens a closed panel", closed, "terminal.toggle", false, { open: true, tab: "terminal", focusTerminal: 1 }],
    ["terminal.new asks for a terminal", onOutput, "terminal.new", false, { open: true, tab: "terminal", newTerminal: 1, focusTerminal: 0 }],
    ["panel.toggle closes, keeping the tab", onScreen, "panel.toggle", false, { open: false, tab: "screen" }],
    ["panel.toggle opens on the kept tab", { ...onScreen, open: false }, "panel.toggle", false, { open: true, tab: "screen" }],
    ["output.toggle on the output tab closes", onOutput, "output.toggle", false, { open: false, tab: "output" }],
    ["output.toggle elsewhere opens the output", onTerminal, "output.toggle", true, { open: true, tab: "output" }],
  ];
  it.each(cases)("%s", (_name, before, command, inTerminal, expected) => {
    expect(panelAfter(before, command, inTerminal)).toMatchObject(expected);
  });

  it("closes on terminal.toggle from a terminal and, pressed again, reopens asking for the focus", () => {
    const shut = panelAfter(onTerminal, "terminal.toggle", true);
    const again = panelAfter(shut, "terminal.toggle", false);
    expect(again).toEqual({ ...onTerminal, focusTerminal: 1 });
  });
});

import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { avatarHue, avatarLetter, IntervalStepper, NumberField, numberFromText, TextField } from "./blocks";
import { firstSection } from "./sections";

describe("number field", () => {
  it.each([
    ["200", { min: 6, max: 100 }, 100],
    ["3", { min: 6, max: 100 }, 6],
    ["42.6", { min: 6, max: 100 }, 43],
    ["abc", { min: 6, max: 100 }, null],
    ["", { min: 6, max: 100 }, null],
    ["  ", {}, null],
    ["1.25", { step: 0.5 }, 1.25],
    ["1e3", { max: 500 }, 500],
    ["Infinity", {}, null],
  ])("%j with %j gives %j", (text, limits, expected) => {
    expect(numberFromText(text, limits)).toBe(expected);
  });

  it("saves the clamped number, ignores text that is no number and shows the value again", () => {
    const onSave = vi.fn();
    render(<NumberField label="Lines" value={50} min={6} max={100} onSave={onSave} />);
    const field = screen.getByLabelText<HTMLInputElement>("Lines");
    fireEvent.change(field, { target: { value: "abc" } });
    fireEvent.blur(field);
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByLabelText<HTMLInputElement>("Lines").value).toBe("50");
    fireEvent.change(screen.getByLabelText("Lines"), { target: { value: "200" } });
    fireEvent.blur(screen.getByLabelText("Lines"));
    expect(onSave).toHaveBeenCalledExactlyOnceWith(100);
  });
});

describe("text field", () => {
  it("saves once on Enter, and not at all when the text is unchanged", () => {
    const onSave = vi.fn();
    const { rerender } = render(<TextField label="Name" value="ann" onSave={onSave} />);
    const field = screen.getByLabelText<HTMLInputElement>("Name");
    field.focus();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onSave).not.toHaveBeenCalled();
    field.focus();
    fireEvent.change(field, { target: { value: "bob" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(document.activeElement).not.toBe(field);
    expect(onSave).toHaveBeenCalledExactlyOnceWith("bob");
    // A new value from outside replaces what was typed.
    rerender(<TextField label="Name" value="cy" onSave={onSave} />);
    expect(field.value).toBe("cy");
  });
});

describe("letter avatar", () => {
  it.each([
    ["my-agent", "M"],
    ["-----", "?"],
    ["", "?"],
    ["--9lives", "9"],
    ["éclair", "É"],
  ])("%j shows %j", (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });

  it("gives a name the same hue every time, from its characters", () => {
    expect(avatarHue("my-agent")).toBe(avatarHue("my-agent"));
    expect(avatarHue("")).toBe(0);
    expect(avatarHue("a")).toBe(97);
    // 31 × 97 + 98 = 3105, modulo 360.
    expect(avatarHue("ab")).toBe(3105 % 360);
    // Long names overflow 32 bits and still give a hue in range.
    const hue = avatarHue("a rather long agent name that overflows");
    expect(hue).toBeGreaterThanOrEqual(0);
    expect(hue).toBeLessThan(360);
  });
});

describe("interval stepper", () => {
  it("shows 1 hr at 60 minutes with More often disabled, and steps down by ten", () => {
    const onChange = vi.fn();
    render(<IntervalStepper label="Every" minutes={60} onChange={onChange} />);
    expect(screen.getByText("1 hr")).toBeTruthy();
    expect(screen.getByLabelText<HTMLButtonElement>("More often").disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Less often"));
    expect(onChange).toHaveBeenCalledWith(50);
  });
});

describe("the section the dialog opens on", () => {
  const focus = { scope: { type: "everywhere" as const }, ruleId: "r1" };
  it.each([
    [null, null, "general"],
    ["shortcuts", null, "shortcuts"],
    ["updates", null, "updates"],
    ["shortcuts", focus, "permissions"],
    ["nonsense", null, "general"],
  ] as const)("asked %j with focus %j opens %j", (asked, given, expected) => {
    expect(firstSection(asked, given).id).toBe(expected);
  });
});

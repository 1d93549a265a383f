import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { HIDE_DELAY_MS, SHOW_DELAY_MS, Tooltip } from "../src/components/Tooltip";

const tip = () => document.querySelector("[role=tooltip]");
const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function hovered() {
  const anchor = document.querySelector("[data-anchor]")!.parentElement!;
  fireEvent.pointerEnter(anchor);
  return anchor;
}

// A plain button with a tip, under the pointer.
function hoveredButton(content: string) {
  render(
    <Tooltip content={content}>
      <button type="button" data-anchor />
    </Tooltip>,
  );
  return hovered();
}

describe("tooltip delays", () => {
  test("shows after the pointer rests, hides a moment after it leaves, and a quick return keeps it", () => {
    const anchor = hoveredButton("Settings");
    wait(SHOW_DELAY_MS - 1);
    expect(tip()).toBeNull();
    wait(1);
    expect(tip()!.textContent).toBe("Settings");

    fireEvent.pointerLeave(anchor);
    wait(HIDE_DELAY_MS - 1);
    expect(tip()).not.toBeNull();
    fireEvent.pointerEnter(anchor);
    wait(HIDE_DELAY_MS);
    expect(tip()).not.toBeNull();

    fireEvent.pointerLeave(anchor);
    wait(HIDE_DELAY_MS);
    expect(tip()).toBeNull();
  });

  test("passing over without resting shows nothing; a press hides a shown tip", () => {
    const anchor = hoveredButton("Delete");
    wait(SHOW_DELAY_MS / 2);
    fireEvent.pointerLeave(anchor);
    wait(SHOW_DELAY_MS * 2);
    expect(tip()).toBeNull();

    fireEvent.pointerEnter(anchor);
    wait(SHOW_DELAY_MS);
    expect(tip()).not.toBeNull();
    fireEvent.pointerDown(window);
    expect(tip()).toBeNull();
  });

  // A menu opens under its button: the button's tip would lie over the menu's first rows.
  test("a suppressed tip hides at once and does not come back while suppressed", () => {
    function MenuButton() {
      const [open, setOpen] = useState(false);
      return (
        <Tooltip content="More" placement="bottom" suppressed={open}>
          <button type="button" data-anchor onClick={() => setOpen((value) => !value)} />
        </Tooltip>
      );
    }
    render(<MenuButton />);
    const anchor = hovered();
    fireEvent.click(document.querySelector("[data-anchor]")!);
    wait(SHOW_DELAY_MS * 2);
    expect(tip()).toBeNull();
    fireEvent.pointerLeave(anchor);
    fireEvent.pointerEnter(anchor);
    wait(SHOW_DELAY_MS * 2);
    expect(tip()).toBeNull();

    fireEvent.click(document.querySelector("[data-anchor]")!);
    fireEvent.pointerLeave(anchor);
    fireEvent.pointerEnter(anchor);
    wait(SHOW_DELAY_MS);
    expect(tip()!.textContent).toBe("More");
  });
});

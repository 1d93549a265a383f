import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { UpdaterItem, UPDATER_NOTICE_MS } from "../src/components/UpdaterItem";
import { installTip, startUpdaterSync, useUpdater, type UpdaterRecord } from "../src/updater";
import { FakeShell, installShell } from "./fakeShell";

const idle: UpdaterRecord = { phase: { kind: "idle" }, updatedTo: null };
const upToDate: UpdaterRecord = { phase: { kind: "upToDate" }, updatedTo: null };
const failed: UpdaterRecord = { phase: { kind: "failed", message: "Could not reach the update server" }, updatedTo: null };
const apply = (record: UpdaterRecord) => act(() => useUpdater.getState().applyUpdaterState(record));
const itemText = () => document.querySelector("[data-updater-item]")?.textContent ?? null;

beforeEach(() => useUpdater.setState({ ...idle, dismissed: false }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("updater store", () => {
  test("a notice comes back only when the phase or the update changes", () => {
    const { applyUpdaterState, dismissUpdater } = useUpdater.getState();
    applyUpdaterState(upToDate);
    dismissUpdater();
    applyUpdaterState({ phase: { kind: "upToDate" }, updatedTo: null });
    expect(useUpdater.getState().dismissed).toBe(true);
    applyUpdaterState(failed);
    expect(useUpdater.getState().dismissed).toBe(false);
    dismissUpdater();
    applyUpdaterState({ ...failed, phase: { kind: "failed", message: "Could not download v2.0.0" } });
    expect(useUpdater.getState().dismissed).toBe(false);
    dismissUpdater();
    applyUpdaterState({ ...failed, phase: { kind: "failed", message: "Could not download v2.0.0" }, updatedTo: "0.1.5" });
    expect(useUpdater.getState()).toMatchObject({ dismissed: false, updatedTo: "0.1.5" });
  });

  test("sync listens before it reads, so a change sent meanwhile is kept", async () => {
    const shell = installShell(
      new FakeShell({
        updater_state: () => {
          shell.emit("updater:state", { phase: { kind: "checking" }, updatedTo: null });
          return { phase: { kind: "downloading", version: "2.0.0" }, updatedTo: "0.1.5" };
        },
      }),
    );
    await startUpdaterSync();
    expect(useUpdater.getState()).toMatchObject({ phase: { kind: "downloading", version: "2.0.0" }, updatedTo: "0.1.5" });
    act(() => shell.emit("updater:state", { phase: { kind: "ready", version: "2.0.0", canInstallSilently: true }, updatedTo: "0.1.5" }));
    expect(useUpdater.getState().phase.kind).toBe("ready");
  });
});

describe("updater item", () => {
  test.each([
    ["a silent install", true, false, "Restarts vorneth"],
    ["a password on Linux", false, false, "Restarts vorneth. The system will ask for your password."],
    ["a password on a Mac", false, true, "Restarts vorneth. macOS will ask for your password."],
  ])("the install tip for %s", (_, silent, mac, text) => expect(installTip(silent, mac)).toBe(text));

  test.each([
    [idle, null],
    [{ phase: { kind: "checking" }, updatedTo: null }, "Checking for updates"],
    [upToDate, "Up to date"],
    [failed, "Update check failed"],
    [{ phase: { kind: "downloading", version: "2.0.0" }, updatedTo: null }, "Downloading v2.0.0"],
    [{ phase: { kind: "ready", version: "2.0.0", canInstallSilently: true }, updatedTo: "0.1.5" }, "Update to v2.0.0"],
    [{ phase: { kind: "idle" }, updatedTo: "0.1.5" }, "Updated to v0.1.5"],
  ] as [UpdaterRecord, string | null][])("%j shows %s", (record, text) => {
    render(<UpdaterItem />);
    apply(record);
    expect(itemText()).toBe(text);
  });

  test("notices hide after their time; the same phase again does not bring them back", () => {
    vi.useFakeTimers();
    render(<UpdaterItem />);
    apply(upToDate);
    act(() => vi.advanceTimersByTime(UPDATER_NOTICE_MS - 1));
    expect(itemText()).toBe("Up to date");
    act(() => vi.advanceTimersByTime(1));
    expect(itemText()).toBe(null);
    apply(upToDate);
    expect(itemText()).toBe(null);
    apply(failed);
    expect(itemText()).toBe("Update check failed");
    act(() => vi.advanceTimersByTime(UPDATER_NOTICE_MS));
    expect(itemText()).toBe(null);

    apply({ phase: { kind: "idle" }, updatedTo: "0.1.5" });
    act(() => vi.advanceTimersByTime(UPDATER_NOTICE_MS));
    expect(itemText()).toBe(null);
    expect(useUpdater.getState().updatedTo).toBe(null);
  });

  test("a click on the update installs it; a click on the update notice hides it", () => {
    const shell = installShell(new FakeShell({ updater_install: () => null }));
    render(<UpdaterItem />);
    apply({ phase: { kind: "ready", version: "2.0.0", canInstallSilently: true }, updatedTo: null });
    fireEvent.click(screen.getByText("Update to v2.0.0"));
    expect(shell.calls).toEqual([{ command: "updater_install", args: {} }]);

    apply({ phase: { kind: "idle" }, updatedTo: "0.1.5" });
    fireEvent.click(screen.getByText("Updated to v0.1.5"));
    expect(itemText()).toBe(null);
  });
});

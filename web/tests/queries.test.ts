import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { QueryObserver, type QueryClient } from "@tanstack/react-query";
import { invoke } from "../src/bridge";
import { MAX_STATE_RETRIES, createQueryStore, shouldRetry, watchInvalidations } from "../src/queries";
import { FakeShell, installShell } from "./fakeShell";

describe("retry rule", () => {
  test.each([
    [0, "state not managed for field `state` on command `list_songs`. You must call `.manage()`", true],
    [19, "state not managed for field `state` on command `list_songs`", true],
    [20, "state not managed for field `state` on command `list_songs`", false],
    [0, "Command list_songs not found", false],
    [0, "invalid args `id` for command `get_song_notes`: missing", false],
    [0, new Error("state not managed"), true],
  ])("after %i failures with %s: retry %s", (failures, error, expected) => {
    expect(shouldRetry(failures, error)).toBe(expected);
  });
});

// Mounted queries, as the screens hold them, over a fake shell.
function observe(store: QueryClient, queryKey: unknown[], command: string, args: Record<string, unknown> = {}) {
  const observer = new QueryObserver(store, { queryKey, queryFn: () => invoke(command, args) });
  return observer.subscribe(() => {});
}

describe("query store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("a query answered 'state not managed' is retried every 500 ms until the state exists", async () => {
    let ready = false;
    const shell = installShell(
      new FakeShell({
        list_songs: () => {
          if (!ready) throw "state not managed for field `state` on command `list_songs`";
          return [];
        },
      }),
    );
    const store = createQueryStore();
    observe(store, ["songs", ""], "list_songs", { filter: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("list_songs")).toBe(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(shell.count("list_songs")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.count("list_songs")).toBe(2);
    ready = true;
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.count("list_songs")).toBe(3);
    expect(store.getQueryState(["songs", ""])?.status).toBe("success");
  });

  test("missing state gives up after 21 attempts; any other error after one", async () => {
    const shell = installShell(
      new FakeShell({
        list_songs: () => {
          throw "state not managed for field `state` on command `list_songs`";
        },
        api_info: () => {
          throw "The local API is not running";
        },
      }),
    );
    const store = createQueryStore();
    observe(store, ["songs", ""], "list_songs");
    observe(store, ["api"], "api_info");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.count("list_songs")).toBe(MAX_STATE_RETRIES + 1);
    expect(shell.count("api_info")).toBe(1);
    expect(store.getQueryState(["api"])?.status).toBe("error");
  });

  test("data never turns stale by age", async () => {
    const shell = installShell(new FakeShell({ mic_state: () => ({ on: false }) }));
    const store = createQueryStore();
    const stop = observe(store, ["mic"], "mic_state");
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    stop();
    observe(store, ["mic"], "mic_state");
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell.count("mic_state")).toBe(1);
  });
});

describe("invalidation rule", () => {
  const answers = {
    list_songs: () => [],
    get_song_notes: () => ({ notes: [] }),
    edit_state: () => ({ canUndo: false, canRedo: false }),
    api_info: () => null,
    api_list_devices: () => [],
    telemetry_enabled: () => true,
    mic_state: () => ({ on: false }),
    list_midi_inputs: () => [],
  };

  async function mountedStore() {
    const shell = installShell(new FakeShell(answers));
    const store = createQueryStore();
    observe(store, ["songs", ""], "list_songs", { filter: "" });
    observe(store, ["songs", "bach"], "list_songs", { filter: "bach" });
    observe(store, ["song-notes", "a"], "get_song_notes", { id: "a" });
    observe(store, ["edit-state", "a"], "edit_state", { id: "a" });
    observe(store, ["api"], "api_info");
    observe(store, ["api-devices"], "api_list_devices");
    observe(store, ["telemetry"], "telemetry_enabled");
    observe(store, ["mic"], "mic_state");
    observe(store, ["midi-inputs"], "list_midi_inputs");
    await watchInvalidations(store);
    await vi.waitFor(() => expect(shell.calls.length).toBe(9));
    shell.calls = [];
    return shell;
  }

  const commandsAfter = async (shell: FakeShell, domains: unknown) => {
    shell.emit("db:invalidated", { domains });
    await new Promise((resolve) => setTimeout(resolve, 20));
    return shell.calls.map((call) => `${call.command}${call.args.filter !== undefined ? `:${call.args.filter}` : ""}`).sort();
  };

  test.each([
    [["songs"], ["list_songs:", "list_songs:bach"]],
    [["song-notes"], ["edit_state", "get_song_notes"]],
    [["api"], ["api_info"]],
    [["api-devices"], ["api_list_devices"]],
    [["telemetry"], ["telemetry_enabled"]],
    [["mic", "midi-inputs"], ["list_midi_inputs", "mic_state"]],
    [["edit-state"], ["edit_state"]],
    [[], []],
  ])("%j refetches %j", async (domains, expected) => {
    const shell = await mountedStore();
    expect(await commandsAfter(shell, domains)).toEqual(expected);
  });
});

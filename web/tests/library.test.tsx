import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { applyInvalidation, createQueryStore } from "../src/queries";
import { LibraryScreen, EMPTY_LIBRARY_TEXT, noMatchText } from "../src/screens/LibraryScreen";
import { coverColours, durationText, retryCommand, stageText } from "../src/screens/LibraryScreenText";
import { cardKeys, filterSongs, narrowedList } from "../src/screens/LibraryScreenFilter";
import { placeTip } from "../src/components/Tooltip";
import type { Song } from "../src/song";
import { FakeShell, installShell } from "./fakeShell";
import { song } from "./songs";

// The library over a fake backend whose list filters as the backend does.
function showLibrary(songs: Song[], handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const shell = installShell(
    new FakeShell({
      list_songs: ({ filter }) => songs.filter((s) => s.title.toLowerCase().includes(String(filter).trim().toLowerCase())),
      window_is_maximized: () => false,
      ...handlers,
    }),
  );
  const onOpen = vi.fn();
  const store = createQueryStore();
  render(
    <QueryClientProvider client={store}>
      <LibraryScreen onOpen={onOpen} />
    </QueryClientProvider>,
  );
  return { shell, onOpen, store };
}

afterEach(cleanup);

describe("card texts", () => {
  test.each([
    ["a link", { sourceKind: "url", source: " https://v.example/w " }, { command: "import_url", args: { url: " https://v.example/w " } }],
    ["an audio file", { sourceKind: "file", source: "/m/a b.wav" }, { command: "import_file", args: { path: "/m/a b.wav" } }],
    ["a MIDI file", { sourceKind: "midi", source: "/m/a.mid" }, { command: "import_file", args: { path: "/m/a.mid" } }],
    ["a demo piece", { sourceKind: "bundled", source: "minuet" }, null],
  ])("a failed import of %s retries with %j", (_, fields, expected) => {
    expect(retryCommand(fields)).toEqual(expected);
  });

  test.each([
    [59600, "1:00"],
    [3000, "0:03"],
    [187000, "3:07"],
    [0, "0:00"],
    [3_600_000, "60:00"],
  ])("%i ms reads %s", (ms, text) => expect(durationText(ms)).toBe(text));

  test.each([
    [null, "Starting"],
    [{ stage: "fetching", done: 0, total: 0 }, "Fetching details"],
    [{ stage: "downloading", done: 1, total: 3 }, "Downloading"],
    [{ stage: "decoding", done: 0, total: 1 }, "Decoding"],
    [{ stage: "transcribing", done: 1, total: 3 }, "Transcribing 33%"],
    [{ stage: "transcribing", done: 5, total: 0 }, "Transcribing 500%"],
    [{ stage: "transcribing", done: 0, total: 0 }, "Transcribing 0%"],
    [{ stage: "storing", done: 0, total: 0 }, ""],
  ])("progress %j reads %s", (progress, text) => expect(stageText(progress)).toBe(text));

  // Worked by hand: h = Σ unit × 31^(n−1−i) while it fits in 32 bits.
  //   "a": 97, 97 mod 8 = 1 → 45.
  //   "id-1": 105·29791 + 100·961 + 45·31 + 49 = 3,225,599 ≡ 7 → 330.
  //   "😀" is the two units 0xD83D 0xDE00: 55357·31 + 56832 = 1,772,899 ≡ 3 → 145 (by code point it
  //   would be 128512 ≡ 0 → 15).
  //   "song-1": 109,620,664·31 + 49 = 3,398,240,633 passes 2^31 at its last step and wraps to
  //   −896,726,663; |h| ≡ 7 → 330 (unwrapped, 3,398,240,633 ≡ 1 would give 45). "song-2" is one more
  //   before wrapping: −896,726,662, |h| ≡ 6 → 285.
  test.each([
    ["a", 45],
    ["id-1", 330],
    ["\u{1F600}", 145],
    ["song-1", 330],
    ["song-2", 285],
  ])("the cover of %s takes hue %i", (id, hue) => {
    expect(coverColours(id)).toEqual({ background: `oklch(0.34 0.07 ${hue})`, foreground: `oklch(0.78 0.09 ${hue})` });
  });

  test("every id gets a palette hue, the same each time", () => {
    const palette = [15, 45, 95, 145, 195, 240, 285, 330];
    const hues = new Set<number>();
    for (let n = 0; n < 200; n++) {
      const id = `f47ac10b-58cc-4372-a567-${String(n).padStart(12, "0")}`;
      const { background, foreground } = coverColours(id);
      const hue = Number(/ (\d+)\)$/.exec(background)![1]);
      expect(palette).toContain(hue);
      expect(foreground).toBe(`oklch(0.78 0.09 ${hue})`);
      expect(coverColours(id).background).toBe(background);
      hues.add(hue);
    }
    expect(hues.size).toBe(palette.length);
  });
});

describe("filtering in the page", () => {
  const titles = ["Gymnopédie No. 1", "Étude op. 10", "İstanbul", "ΟΔΟΣ", "Clair de lune"];
  const songs = titles.map((title, i) => song({ id: `s${i}`, title }));
  // The backend trims White_Space characters and lower-cases with the full Unicode mapping.
  test.each([
    ["", titles],
    ["  GYMNOPÉDIE\u0085", ["Gymnopédie No. 1"]],
    ["\u3000étude\t", ["Étude op. 10"]],
    ["\uFEFFclair", []],
    ["istanbul", []],
    ["i\u0307stan", ["İstanbul"]],
    ["ΟΔΟΣ", ["ΟΔΟΣ"]],
    ["οδοσ", []],
    ["de", ["Étude op. 10", "Clair de lune"]],
  ])("the filter %j keeps %j, in order", (filter, kept) => {
    expect(filterSongs(songs, filter).map((s) => s.title)).toEqual(kept);
  });

  test("only a filter that narrows the last one is applied to the last answer", () => {
    const last = filterSongs(songs, "de");
    expect(narrowedList(last, "de", " DE L")!.map((s) => s.title)).toEqual(["Clair de lune"]);
    expect(narrowedList(last, " DE ", "ude")!.map((s) => s.title)).toEqual(["Étude op. 10"]);
    expect(narrowedList(last, "de", "")).toBe(last);
    expect(narrowedList(last, "de", "x")).toBe(last);
    expect(narrowedList(undefined, undefined, "e")).toBeUndefined();
  });
});

describe("card keys", () => {
  const keys = (entries: [string, number][]) => new Map(entries);
  test.each([
    ["a first drawing numbers the cards", [], ["a", "b"], [["a", 0], ["b", 1]]],
    ["a song that moves keeps its card", [["a", 0], ["b", 1]], ["n", "a", "b"], [["n", 2], ["a", 0], ["b", 1]]],
    ["new songs take the cards of departed ones, lowest first", [["a", 0], ["b", 1], ["c", 2]], ["x", "b", "y", "z"], [["x", 0], ["b", 1], ["y", 2], ["z", 3]]],
    ["an emptied grid keeps no cards", [["a", 0]], [], []],
  ] as [string, [string, number][], string[], [string, number][]][])("%s", (_, last, ids, expected) => {
    expect([...cardKeys(keys(last), ids)]).toEqual(expected);
  });
});

describe("tooltip placement", () => {
  const view = { width: 1000, height: 600 };
  const tip = { width: 80, height: 20 };
  test("at the top edge a tip asked on top shows below", () => {
    expect(placeTip("top", { x: 100, y: 4, width: 32, height: 32 }, tip, view)).toEqual({ x: 76, y: 42 });
  });
  test("near the right edge it stays 6 pixels inside", () => {
    expect(placeTip("bottom", { x: 980, y: 100, width: 16, height: 16 }, tip, view).x).toBe(1000 - 80 - 6);
  });
  test("when neither side fits the preferred side stays, clamped", () => {
    expect(placeTip("left", { x: 2, y: 100, width: 996, height: 20 }, tip, view)).toEqual({ x: 6, y: 100 });
  });
});

describe("library screen", () => {
  test("an empty library says so; so does a filter that matches nothing, naming the filter", async () => {
    showLibrary([]);
    expect(await screen.findByText(EMPTY_LIBRARY_TEXT)).toBeTruthy();
    cleanup();
    showLibrary([song({ title: "Clair" })]);
    await screen.findByLabelText("Open Clair");
    fireEvent.change(screen.getByPlaceholderText("Filter"), { target: { value: " zzz " } });
    expect(await screen.findByText("No songs match “zzz”.")).toBeTruthy();
    expect(screen.queryByLabelText("Open Clair")).toBeNull();
    expect(screen.queryByText(EMPTY_LIBRARY_TEXT)).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("Filter"), { target: { value: "cla" } });
    await screen.findByLabelText("Open Clair");
    expect(screen.queryByText(noMatchText("zzz"))).toBeNull();
  });

  test("a failed card's whole text can be read; Escape closes it", async () => {
    const long = `decode ${"x".repeat(400)}: end of the text`;
    showLibrary([song({ id: "f", title: "Broken", status: "failed", error: long })]);
    await screen.findByLabelText("Open Broken");
    const card = document.querySelector('[data-song-card="f"]')!;
    fireEvent.click(card.querySelector("[data-error-details]")!);
    expect(card.querySelector("[data-failure-details]")!.textContent).toContain(long);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(card.querySelector("[data-failure-details]")).toBeNull();
    expect(card.querySelector("[data-failure-text]")!.textContent).toBe(long);
  });

  test("retry starts the import again from the source and removes the failed song", async () => {
    const { shell } = showLibrary([song({ id: "f", title: "Broken", status: "failed", sourceKind: "url", source: "https://v.example/w?v=1", error: "yt-dlp: timeout" })], {
      import_url: () => "new-id",
      delete_song: () => null,
    });
    await screen.findByLabelText("Open Broken");
    fireEvent.click(document.querySelector('[data-song-card="f"] [data-retry]')!);
    await waitFor(() => expect(shell.calls.filter((c) => ["import_url", "import_file", "delete_song"].includes(c.command))).toEqual([
      { command: "import_url", args: { url: "https://v.example/w?v=1" } },
      { command: "delete_song", args: { id: "f" } },
    ]));
  });

  test("a retry the backend refuses keeps the song and shows the refusal on its card", async () => {
    const { shell } = showLibrary([song({ id: "f", title: "Broken", status: "failed", source: "/music/gone.wav", error: "decode failed" })], {
      import_file: () => {
        throw "open /music/gone.wav: No such file or directory (os error 2)";
      },
      delete_song: () => null,
    });
    await screen.findByLabelText("Open Broken");
    fireEvent.click(document.querySelector('[data-song-card="f"] [data-retry]')!);
    expect(await screen.findByText("open /music/gone.wav: No such file or directory (os error 2)")).toBeTruthy();
    expect(shell.calls.map((c) => c.command)).not.toContain("delete_song");
  });

  test("a narrowing keystroke shows its songs before the answer, which then decides; a widening one waits for it", async () => {
    const all = [song({ id: "a", title: "Clair de lune" }), song({ id: "b", title: "Prélude" }), song({ id: "c", title: "Gnossienne" })];
    const answers = new Map<string, (songs: Song[]) => void>();
    const { shell } = showLibrary([], {
      list_songs: ({ filter }) =>
        filter === "" ? all : new Promise<Song[]>((resolve) => answers.set(String(filter), resolve)),
    });
    await screen.findByLabelText("Open Gnossienne");
    const shown = () => [...document.querySelectorAll<HTMLElement>("[data-song-card]")].map((card) => card.dataset.songCard);
    const field = screen.getByPlaceholderText("Filter");

    fireEvent.change(field, { target: { value: "L" } });
    expect(shown()).toEqual(["a", "b"]);
    await waitFor(() => expect(answers.has("L")).toBe(true));
    // The backend knows a song the page has not seen yet: its answer is what stays.
    answers.get("L")!([all[0], song({ id: "d", title: "Ballade" }), all[1]]);
    await waitFor(() => expect(shown()).toEqual(["a", "d", "b"]));

    fireEvent.change(field, { target: { value: "G" } });
    expect(shown()).toEqual(["a", "d", "b"]);
    await waitFor(() => expect(answers.has("G")).toBe(true));
    answers.get("G")!([all[2]]);
    await waitFor(() => expect(shown()).toEqual(["c"]));
    const asked = shell.calls.filter((call) => call.command === "list_songs").map((call) => call.args.filter);
    expect(asked).toEqual(["", "L", "G"]);
  });

  test("a song pushed along by a new one keeps its card and its open confirmation", async () => {
    let songs = [song({ id: "a", title: "Alpha" }), song({ id: "b", title: "Beta" })];
    const { store } = showLibrary([], { list_songs: () => songs });
    await screen.findByLabelText("Open Beta");
    const beta = document.querySelector('[data-song-card="b"]')!;
    fireEvent.click(within(beta as HTMLElement).getByLabelText("Delete"));
    songs = [song({ id: "n", title: "New" }), ...songs];
    await act(async () => applyInvalidation(store, ["songs"]));
    await screen.findByLabelText("Open New");
    expect(document.querySelector('[data-song-card="b"]')).toBe(beta);
    expect(beta.querySelector("[data-confirm-delete]")).not.toBeNull();
  });

  test("the filter text goes to the backend untrimmed, one query per text", async () => {
    const { shell } = showLibrary([song({ title: "Piano Man" })]);
    await screen.findByLabelText("Open Piano Man");
    fireEvent.change(screen.getByPlaceholderText("Filter"), { target: { value: " PIA " } });
    await waitFor(() => expect(shell.calls.at(-1)).toEqual({ command: "list_songs", args: { filter: " PIA " } }));
  });

  test("pressing a ready card fetches its notes for the song view; other cards fetch nothing", async () => {
    const notes = { notes: [], pedals: [], offsetMs: 0, chords: { left: [], right: [] } };
    const { shell, store } = showLibrary([song({ id: "r", title: "Ready" }), song({ id: "i", title: "Busy", status: "importing" })], {
      get_song_notes: () => notes,
    });
    fireEvent.pointerDown(await screen.findByLabelText("Open Busy"));
    fireEvent.pointerDown(screen.getByLabelText("Open Ready"));
    await waitFor(() => expect(store.getQueryData(["song-notes", "r"])).toEqual(notes));
    expect(shell.calls.filter((call) => call.command === "get_song_notes")).toEqual([{ command: "get_song_notes", args: { id: "r" } }]);
  });

  test("only a ready card opens; importing and failed ones show their overlays", async () => {
    const { onOpen } = showLibrary([
      song({ id: "r", title: "Ready" }),
      song({ id: "i", title: "Busy", status: "importing", progress: { stage: "transcribing", done: 0, total: 0 } }),
      song({ id: "f", title: "Broken", status: "failed", error: "decode failed: not audio" }),
      song({ id: "g", title: "Gone", status: "failed" }),
    ]);
    fireEvent.click(await screen.findByLabelText("Open Ready"));
    fireEvent.click(screen.getByLabelText("Open Busy"));
    fireEvent.click(screen.getByLabelText("Open Broken"));
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(onOpen.mock.calls[0][0].id).toBe("r");
    expect(screen.getByText("Transcribing 0%")).toBeTruthy();
    expect(screen.getByText("decode failed: not audio")).toBeTruthy();
    expect(screen.getByText("Import failed")).toBeTruthy();
    expect(screen.getByText("3:07")).toBeTruthy();
  });

  test("text over a cover's centre hides what lies beneath it", async () => {
    showLibrary([
      song({ id: "f", title: "Broken", status: "failed", error: "decode failed: not audio" }),
      song({ id: "r", title: "Fine" }),
    ]);
    await screen.findByLabelText("Open Broken");
    const card = (id: string) => document.querySelector(`[data-song-card="${id}"]`)!;
    const placeholderIcon = (id: string) => card(id).querySelector('[data-cover="placeholder"] svg');
    expect(placeholderIcon("f")).toBeNull();
    expect(placeholderIcon("r")).not.toBeNull();

    fireEvent.click(card("f").querySelector('[aria-label="Delete"]')!);
    expect(card("f").querySelector("[data-confirm-delete]")).not.toBeNull();
    expect(card("f").textContent).not.toContain("decode failed: not audio");
    fireEvent.click(card("r").querySelector('[aria-label="Delete"]')!);
    expect(placeholderIcon("r")).toBeNull();
    expect(card("r").textContent).not.toContain("3:07");

    fireEvent.keyDown(window, { key: "Escape" });
    expect(card("f").textContent).toContain("decode failed: not audio");
    expect(placeholderIcon("r")).not.toBeNull();
  });

  test("a library that cannot be read shows the failure, never the empty-library line", async () => {
    showLibrary([], {
      list_songs: () => {
        throw "database disk image is malformed";
      },
    });
    expect((await screen.findByText(/database disk image is malformed/)).closest("[data-library-error]")).not.toBeNull();
    expect(screen.queryByText(EMPTY_LIBRARY_TEXT)).toBeNull();
  });

  test("a failed refresh keeps the cards it had and says it failed", async () => {
    let broken = false;
    const { store } = showLibrary([], {
      list_songs: () => {
        if (broken) throw "disk I/O error";
        return [song({ title: "Kept" })];
      },
    });
    await screen.findByLabelText("Open Kept");
    broken = true;
    await act(async () => applyInvalidation(store, ["songs"]));
    expect(await screen.findByText(/disk I\/O error/)).toBeTruthy();
    expect(screen.getByLabelText("Open Kept")).toBeTruthy();
  });

  test("titles and errors are shown as text, never as markup", async () => {
    showLibrary([song({ title: "<b>bold</b>", status: "failed", error: "<img src=x onerror=alert(1)>" })]);
    expect(await screen.findByText("<b>bold</b>")).toBeTruthy();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("b")).toBeNull();
  });

  test("a thumbnail becomes the picture; without one the placeholder colour is the id's", async () => {
    showLibrary([song({ id: "p", title: "Pic", thumbnailPath: "/m/p.jpg" }), song({ id: "a", title: "Plain" })]);
    await screen.findByLabelText("Open Pic");
    expect(document.querySelector<HTMLImageElement>('[data-song-card="p"] img')!.src).toBe("asset://localhost/%2Fm%2Fp.jpg");
    const placeholder = document.querySelector<HTMLElement>('[data-song-card="a"] [data-cover="placeholder"]')!;
    expect(placeholder.dataset.colour).toBe(coverColours("a").background);
  });

  test("delete asks first; Escape and an outside press close the panel, Delete sends the id", async () => {
    const { shell } = showLibrary([song({ id: "x", title: "X" })], { delete_song: () => null });
    await screen.findByLabelText("Open X");
    const confirmText = "Delete this song and its audio? This can't be undone.";
    fireEvent.click(screen.getByLabelText("Delete"));
    expect(screen.getByText(confirmText)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByText(confirmText)).toBeNull();
    fireEvent.click(screen.getByLabelText("Delete"));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByText(confirmText)).toBeNull();
    fireEvent.click(screen.getByLabelText("Delete"));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(shell.calls.filter((c) => c.command === "delete_song")).toEqual([{ command: "delete_song", args: { id: "x" } }]));
    expect(screen.getByText(confirmText)).toBeTruthy();
  });

  test("a card that the filter hands to another song keeps nothing of the last one", async () => {
    showLibrary([
      song({ id: "a", title: "Alpha", thumbnailPath: "/m/a.jpg" }),
      song({ id: "b", title: "Beta", thumbnailPath: "/m/b.jpg" }),
      song({ id: "c", title: "Gamma" }),
    ]);
    await screen.findByLabelText("Open Alpha");
    const confirmText = "Delete this song and its audio? This can't be undone.";
    const firstCard = () => document.querySelector<HTMLElement>("[data-song-card]")!;
    const alphaPicture = firstCard().querySelector("img")!;
    fireEvent.click(within(firstCard()).getByLabelText("Delete"));
    expect(screen.getByText(confirmText)).toBeTruthy();

    const filter = screen.getByPlaceholderText("Filter");
    fireEvent.change(filter, { target: { value: "beta" } });
    await waitFor(() => expect(screen.queryByLabelText("Open Alpha")).toBeNull());
    expect(firstCard().dataset.songCard).toBe("b");
    expect(screen.queryByText(confirmText)).toBeNull();
    const betaPicture = firstCard().querySelector("img")!;
    expect(betaPicture.src).toBe("asset://localhost/%2Fm%2Fb.jpg");
    expect(betaPicture).not.toBe(alphaPicture);

    fireEvent.change(filter, { target: { value: "gamma" } });
    await waitFor(() => expect(firstCard().dataset.songCard).toBe("c"));
    expect(firstCard().querySelector("img")).toBeNull();

    fireEvent.change(filter, { target: { value: "" } });
    await waitFor(() => expect(firstCard().dataset.songCard).toBe("a"));
    expect(screen.queryByText(confirmText)).toBeNull();
  });
});

describe("importing", () => {
  test("a drop imports each path in order; a failure opens the dialog with its text", async () => {
    const { shell } = showLibrary([], {
      import_file: ({ path }) => {
        if (String(path).endsWith("bad.txt")) throw "unsupported file: bad.txt";
        return "new-id";
      },
    });
    await screen.findByText(EMPTY_LIBRARY_TEXT);
    await act(async () => {
      shell.emit("shell:drag-drop", { type: "drop", paths: ["/a.wav", "/bad.txt", "/c.mid"], position: { x: 0, y: 0 } });
    });
    await waitFor(() => expect(shell.count("import_file")).toBe(3));
    expect(shell.calls.filter((c) => c.command === "import_file").map((c) => c.args.path)).toEqual(["/a.wav", "/bad.txt", "/c.mid"]);
    expect(await screen.findByRole("dialog", { name: "Add to your library" })).toBeTruthy();
    expect(screen.getByText("unsupported file: bad.txt")).toBeTruthy();
  });

  test("the link is sent trimmed; a blank one cannot be sent; a failure keeps the dialog and the text", async () => {
    const { shell } = showLibrary([], {
      import_url: ({ url }) => {
        if (url === "nope") throw "That is not a link";
        return "id";
      },
    });
    fireEvent.click(await screen.findByText("Import"));
    const input = screen.getByPlaceholderText(/https:/) as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    const send = screen.getByRole("button", { name: /Transcribe/ }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: "   " } });
    expect(send.disabled).toBe(true);
    fireEvent.change(input, { target: { value: "  nope " } });
    fireEvent.submit(input.form!);
    expect(await screen.findByText("That is not a link")).toBeTruthy();
    expect(input.value).toBe("  nope ");
    fireEvent.change(input, { target: { value: " https://example.com/v " } });
    fireEvent.submit(input.form!);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(shell.calls.filter((c) => c.command === "import_url").map((c) => c.args.url)).toEqual(["nope", "https://example.com/v"]);
  });

  test("Escape and a press on the backdrop close the dialog; a press inside does not", async () => {
    showLibrary([]);
    fireEvent.click(await screen.findByText("Import"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByText("Import"));
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.mouseDown(document.querySelector("[data-backdrop]")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("dragging over the window lights the drop area until the files leave", async () => {
    const { shell } = showLibrary([]);
    fireEvent.click(await screen.findByText("Import"));
    const area = () => document.querySelector("[data-drop-area]")!;
    await waitFor(() => expect(area()).toBeTruthy());
    await act(async () => shell.emit("shell:drag-drop", { type: "enter", paths: [], position: { x: 1, y: 1 } }));
    expect(area().hasAttribute("data-dragging-over")).toBe(true);
    await act(async () => shell.emit("shell:drag-drop", { type: "leave", paths: [], position: { x: 0, y: 0 } }));
    expect(area().hasAttribute("data-dragging-over")).toBe(false);
  });
});

// The shell, its window and the page's frame, driven end to end.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import {
  dragFilesOntoWindow,
  program,
  readPng,
  startWindowManager,
  stopWindowManager,
  waitFor,
  withSession,
} from "./harness.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// A 1×1 PNG.
const pixel = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwAEAwH/lYw6NQAAAABJRU5ErkJggg==",
  "base64",
);

before(startWindowManager);
after(stopWindowManager);

describe("window", () => {
  test("opens frameless at 1280×800, centred, with the page's own window buttons and the start line logged", () =>
    withSession("window-opens", async (s) => {
      const rect = await s.command("GET", "/window/rect");
      assert.deepEqual([rect.width, rect.height], [1280, 800]);
      assert.deepEqual([rect.x, rect.y], [160, 100]);
      const page = await s.execute(
        `const labels = ["Minimize", "Maximize", "Close"];
         return { width: innerWidth, height: innerHeight, platform: document.documentElement.classList.contains("platform-windows"),
                  buttons: labels.filter((label) => document.querySelector('button[aria-label="' + label + '"]')).length }`,
      );
      assert.deepEqual(page, { width: 1280, height: 800, platform: true, buttons: 3 });
      assert.match(s.logText(), /INFO vorneth_app_lib::logging: vorneth 0\.1\.5 starting \((release|debug)\); logs in .*app\.vorneth\.desktop\/logs/);
      assert.match(s.logText(), /main window shown/);

      const resized = await s.command("POST", "/window/rect", { width: 1000, height: 700 });
      assert.deepEqual([resized.width, resized.height], [1000, 700]);
      const shrunk = await s.command("POST", "/window/rect", { width: 500, height: 400 });
      assert.deepEqual([shrunk.width, shrunk.height], [900, 600], "never below the minimum size");

      await s.command("POST", "/refresh", {});
      await waitFor("the window shown again after a reload", () => s.logText().match(/main window shown/g)?.length === 2);
    }));

  test("a saved window state is restored: size, position and maximized", async () => {
    const saved = (maximized) => (s) => {
      const folder = path.join(s.xdg.XDG_CONFIG_HOME, "app.vorneth.desktop");
      mkdirSync(folder, { recursive: true });
      writeFileSync(
        path.join(folder, ".window-state.json"),
        JSON.stringify({ main: { width: 1000, height: 700, x: 50, y: 60, maximized } }),
      );
    };
    await withSession(
      "window-state-restored",
      async (s) => {
        const rect = await s.command("GET", "/window/rect");
        assert.deepEqual([rect.width, rect.height, rect.x, rect.y], [1000, 700, 50, 60]);
      },
      { prepare: saved(false) },
    );
    await withSession(
      "window-state-maximized",
      async (s) => {
        await waitFor("maximized", async () => (await s.invoke("window_is_maximized")).value === true);
      },
      { prepare: saved(true) },
    );
  });

  test("window commands act on the real window and window:maximized follows", () =>
    withSession("window-commands", async (s) => {
      await s.recordEvents("window:maximized");
      assert.deepEqual(await s.invoke("window_toggle_maximize"), { ok: true, value: null });
      await waitFor("maximized", async () => (await s.invoke("window_is_maximized")).value === true);
      await waitFor("the maximized event", async () => (await s.recordedEvents("window:maximized")).length === 1);
      const maximized = await s.command("GET", "/window/rect");
      assert.ok(maximized.width > 1280 && maximized.height > 800, JSON.stringify(maximized));
      await s.screenshot("maximized");

      await s.invoke("window_toggle_maximize");
      await waitFor("restored", async () => (await s.invoke("window_is_maximized")).value === false);
      await waitFor("the restored event", async () => (await s.recordedEvents("window:maximized")).length === 2);
      assert.deepEqual(await s.recordedEvents("window:maximized"), [true, false]);

      assert.deepEqual(await s.invoke("window_minimize"), { ok: true, value: null });
      await waitFor("hidden page", () => s.execute("return document.visibilityState === 'hidden'"));
    }));

  test("the frameless window resizes from its edges and corners, never below its minimum", () =>
    withSession("window-resize-border", async (s) => {
      const rect = () => s.command("GET", "/window/rect");
      // A press at (x, y) of the screen, moved by (dx, dy) in steps, then let go.
      const drag = async (x, y, dx, dy) => {
        execFileSync("xdotool", ["mousemove", x, y, "mousedown", "1"].map(String));
        for (let step = 1; step <= 10; step++) {
          execFileSync("xdotool", ["mousemove", Math.round(x + (dx * step) / 10), Math.round(y + (dy * step) / 10)].map(String));
        }
        execFileSync("xdotool", ["mouseup", "1"]);
      };
      const settled = (what, expected) =>
        waitFor(what, async () => {
          const now = await rect();
          return Object.entries(expected).every(([key, value]) => now[key] === value) && now;
        });
      const start = await rect();
      assert.deepEqual(start, { x: 160, y: 100, width: 1280, height: 800 });

      await drag(start.x + start.width - 2, start.y + 400, -100, 0);
      await settled("the right edge pulled in", { x: 160, y: 100, width: 1180, height: 800 });
      await drag(160 + 1180 - 2, 100 + 800 - 2, 60, 40);
      await settled("the bottom right corner pulled out", { x: 160, y: 100, width: 1240, height: 840 });
      await drag(160 + 1, 100 + 1, -50, -30);
      await settled("the top left corner pulled out", { x: 110, y: 70, width: 1290, height: 870 });
      await drag(110 + 600, 70 + 870 - 1, 0, -400);
      await settled("the bottom edge stopped at the minimum height", { y: 70, width: 1290, height: 600 });
      await s.screenshot("resized");
    }));

  test("a double click on the title bar toggles maximized, quick or held, and a press-drag moves the window", () =>
    withSession("window-title-bar", async (s) => {
      const rect = () => s.command("GET", "/window/rect");
      const maximized = async () => (await s.invoke("window_is_maximized")).value;
      const middleButton = () => s.execute("return document.querySelector('[data-window-button=window_toggle_maximize]').getAttribute('aria-label')");
      // A point of the header that belongs to the bar itself, not to anything inside it. Each
      // double click takes its own point: presses near the last ones would count on from them.
      const onBar = async (left) => {
        const { x, y } = await rect();
        assert.equal(await s.execute("return document.elementFromPoint(arguments[0], 28).tagName", left), "HEADER");
        return [x + left, y + 28];
      };
      const pointer = (...args) => execFileSync("xdotool", args.map(String));

      // The page has seen the press, and so asked the shell to move the window, before the pointer moves.
      await s.execute(`window.__pressed = 0;
        document.querySelector("header").addEventListener("mousedown", () => window.__pressed++, { capture: true });`);
      const [x, y] = await onBar(400);
      pointer("mousemove", x, y, "mousedown", "1");
      await waitFor("the page to see the press", () => s.execute("return window.__pressed === 1"));
      for (let step = 1; step <= 10; step++) pointer("mousemove", x + step * 10, y + step * 5);
      pointer("mouseup", "1");
      await waitFor("the window moved with the pointer", async () => {
        const now = await rect();
        return now.x === 260 && now.y === 150;
      });
      assert.equal(await maximized(), false);

      // Two quick clicks: the first click's release comes before its move request reaches the shell.
      pointer("mousemove", ...(await onBar(200)), "click", "--repeat", "2", "--delay", "80", "1");
      await waitFor("maximized by a quick double click", maximized);
      await waitFor("the Restore button", async () => (await middleButton()) === "Restore");

      // Held presses: the window manager's move takes each release.
      pointer("mousemove", ...(await onBar(300)));
      pointer("mousedown", "1", "sleep", "0.15", "mouseup", "1", "sleep", "0.08", "mousedown", "1", "sleep", "0.1", "mouseup", "1");
      await waitFor("restored by a held double click", async () => !(await maximized()));
      await waitFor("the Maximize button", async () => (await middleButton()) === "Maximize");
    }));

  test("the window buttons end the header on every screen", () =>
    withSession("window-buttons-placed", async (s) => {
      // How far the Close button's right edge is from the window's, and whether the buttons sit in
      // the header in their order.
      const placement = () =>
        s.execute(`const header = document.querySelector("header").getBoundingClientRect();
          const close = document.querySelector('[aria-label="Close"]').getBoundingClientRect();
          const minimize = document.querySelector('[aria-label="Minimize"]').getBoundingClientRect();
          return { fromRight: innerWidth - close.right, inHeader: close.top >= header.top && close.bottom <= header.bottom,
                   inOrder: minimize.right <= close.left };`);
      const atTheEnd = { fromRight: 0, inHeader: true, inOrder: true };
      assert.deepEqual(await placement(), atTheEnd, "library");

      const open = await waitFor("a demo piece", () =>
        s.execute("return document.querySelector('[data-song-card] button[aria-label^=Open]:not([disabled])')?.getAttribute('aria-label')"),
      );
      await s.click(`button[aria-label="${open}"]`);
      await waitFor("the song screen", () => s.execute("return !!document.querySelector('[data-screen=song]')"));
      assert.deepEqual(await placement(), atTheEnd, "song screen");
      await s.command("POST", "/window/rect", { width: 900, height: 600 });
      await waitFor("the narrow window", () => s.execute("return innerWidth === 900"));
      assert.deepEqual(await placement(), atTheEnd, "song screen at 900 pixels");
      await s.screenshot("song-screen-900");
    }));

  test("the window shows the program's icon and names itself as its desktop entry does", () =>
    withSession("window-icon", async (s) => {
      const window = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(s.programPid())]).toString().trim().split("\n")[0];
      const xprop = (property, format = "") =>
        execFileSync("xprop", ["-id", window, "-notype", ...(format ? ["-f", property, format, " = $0+\n"] : []), property]).toString();
      const entry = readFileSync(path.join(source, "resources/desktop/vorneth.desktop"), "utf8");
      const wmClass = /^StartupWMClass=(.*)$/m.exec(entry)[1];
      assert.match(xprop("WM_CLASS"), new RegExp(`^WM_CLASS = "${wmClass.replace(/\./g, "\\.")}", `));

      const [width, height, ...argb] = xprop("_NET_WM_ICON", "32c").replace(/^.* = /, "").split(",").map(Number);
      assert.deepEqual([width, height], [32, 32]);
      const drawn = path.join(s.run, "icon-32.png");
      execFileSync("rsvg-convert", ["-w", "32", "-h", "32", "-o", drawn, path.join(source, "resources/icons/vorneth.svg")]);
      const { pixels } = readPng(drawn);
      const differing = argb.slice(0, 32 * 32).filter((value, i) => {
        const channels = [value >>> 16 & 255, value >>> 8 & 255, value & 255, value >>> 24 & 255];
        return channels.some((channel, c) => Math.abs(channel - pixels[i * 4 + c]) > 1);
      });
      assert.equal(differing.length, 0, "the window's icon is the artwork drawn at 32 px");
    }));

  test("closing the window saves its state and ends the process with code 0 within 4 s", () =>
    withSession("window-close", async (s) => {
      const asked = Date.now();
      await Promise.race([s.invoke("window_close"), sleep(1000)]).catch(() => {});
      const ended = await waitFor("the program's end", () => s.programExit(), 4000, 50);
      assert.equal(ended.code, 0);
      assert.ok(ended.endedAt - asked < 4000, `ended after ${ended.endedAt - asked} ms`);
      assert.match(s.logText(), /exit: NoUpdate/);
      const state = JSON.parse(readFileSync(path.join(s.xdg.XDG_CONFIG_HOME, "app.vorneth.desktop", ".window-state.json"), "utf8"));
      assert.deepEqual([state.main.width, state.main.height, state.main.maximized], [1280, 800, false]);
    }));
});

describe("start", () => {
  test("a start that cannot build its state ends with code 101 and logs why", () => {
    const scratch = mkdtempSync(path.join(tmpdir(), "vorneth-boot-"));
    try {
      const state = path.join(scratch, "state");
      const run = spawnSync(program, [], {
        env: { ...process.env, XDG_DATA_HOME: "/proc/no-such-folder", XDG_STATE_HOME: state, XDG_CONFIG_HOME: scratch },
        timeout: 20000,
      });
      assert.equal(run.status, 101);
      const logs = path.join(state, "app.vorneth.desktop", "logs");
      const text = readdirSync(logs).map((file) => readFileSync(path.join(logs, file), "utf8")).join("");
      assert.match(text, /ERROR vorneth_app_lib::logging: panic at .*Failed to setup app: create folder \/proc\/no-such-folder/s);
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  });
});

describe("bridge", () => {
  test("commands answer through the bridge with their value or their error text", () =>
    withSession("bridge-commands", async (s) => {
      assert.deepEqual(await s.invoke("window_is_maximized"), { ok: true, value: false });
      assert.deepEqual(await s.invoke("suggest_fingers"), { ok: false, error: "Command suggest_fingers not found" });
      assert.deepEqual(await s.invoke("client_error", {}), {
        ok: false,
        error: "invalid args `message` for command `client_error`: command client_error missing required key message",
      });
      assert.deepEqual(await s.invoke("client_error", { message: "first\nsecond" }), { ok: true, value: null });
      await waitFor("the logged report", () => s.logText().includes("webview: first\\nsecond"));
      const refused = await s.executeAsync(
        `const done = arguments[0];
         window.__shell.op("window.set_title", {}).then(() => done("allowed"), (error) => done(String(error)));`,
      );
      assert.equal(refused, "window.set_title not allowed");
    }));

  test("the page may use the shell's version, graphics, dragging and dialogs, and nothing else of it", () =>
    withSession("bridge-shell-operations", async (s) => {
      const op = (name, args = {}) =>
        s.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__shell.op(arguments[0], arguments[1]).then(
             (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
          name,
          args,
        );
      assert.deepEqual(await op("app.version"), { ok: true, value: "0.1.5" });
      // Without a GPU render node WebGL and the page are drawn on the CPU.
      let gpu = false;
      try {
        gpu = readdirSync("/dev/dri").some((node) => node.startsWith("renderD"));
      } catch {
        // No DRM folder at all.
      }
      assert.deepEqual(await op("app.graphics"), { ok: true, value: gpu ? "gpu" : "software" });
      assert.deepEqual(await op("window.start_dragging"), { ok: true, value: null });
      for (const name of ["window.minimize", "window.close", "opener.open_path", "updater.install", "event.emit"]) {
        assert.deepEqual(await op(name), { ok: false, error: `${name} not allowed` });
      }

      // The open dialog answers null when the user cancels it.
      await s.execute(
        `window.__dialog = "pending";
         window.__shell.op("dialog.open", { title: "Import", filters: [{ name: "Audio", extensions: ["mp3"] }] })
           .then((value) => { window.__dialog = value; }, (error) => { window.__dialog = String(error); });`,
      );
      // It belongs to the main window: the window manager keeps it above that window, not loose.
      const dialog = await waitFor("the Import dialog", () =>
        execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Import$"]).toString().split("\n")[0],
      );
      const main = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^vorneth$"]).toString().trim().split("\n");
      const owner = execFileSync("xprop", ["-id", dialog, "WM_TRANSIENT_FOR"]).toString().match(/0x[0-9a-f]+/i)?.[0];
      assert.deepEqual(main.map(Number), [Number(owner)], "the dialog is transient for the main window");
      // Escape, once the dialog has the keyboard, cancels it.
      await waitFor(
        "the cancelled dialog's answer",
        async () => {
          try {
            const dialog = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Import$"]).toString().split("\n")[0];
            execFileSync("xdotool", ["windowactivate", "--sync", dialog, "key", "Escape"]);
          } catch {
            // Not shown yet, or already gone.
          }
          return (await s.execute("return window.__dialog")) !== "pending";
        },
        15000,
        500,
      );
      assert.equal(await s.execute("return window.__dialog"), null);
    }));

  test("events from the backend reach the page's listeners in order", () =>
    withSession("bridge-events", async (s) => {
      await s.recordEvents("e2e:ping");
      for (const n of [1, 2, 3]) assert.equal(await s.emit("e2e:ping", { n, text: "</script>\"'" }), true);
      await waitFor("three events", async () => (await s.recordedEvents("e2e:ping")).length === 3);
      assert.deepEqual(await s.recordedEvents("e2e:ping"), [1, 2, 3].map((n) => ({ n, text: "</script>\"'" })));
    }));

  test("db:invalidated refetches the queries of its domains; a failure other than missing state is not retried", () =>
    withSession("bridge-invalidation", async (s) => {
      const calls = () => (s.logText().match(/call list_songs/g) ?? []).length;
      await waitFor("the first fetch", () => calls() === 1);
      await sleep(1500);
      assert.equal(calls(), 1, "a failure that is not about missing state is not retried");
      await s.emit("db:invalidated", { domains: ["songs"] });
      await waitFor("a refetch", () => calls() === 2);
      await s.emit("db:invalidated", { domains: ["song-notes", "telemetry"] });
      await sleep(800);
      assert.equal(calls(), 2);
      await s.emit("db:invalidated", { domains: ["api", "songs"] });
      await waitFor("another refetch", () => calls() === 3);
    }));
});

describe("page", () => {
  test("the policy blocks an injected inline script and is sent with the page", () =>
    withSession("page-policy", async (s) => {
      const ran = await s.executeAsync(
        `const done = arguments[0];
         const script = document.createElement("script");
         script.textContent = "window.__inlineRan = true";
         document.head.appendChild(script);
         setTimeout(() => done(window.__inlineRan === true), 200);`,
      );
      assert.equal(ran, false);
      const policy = await s.executeAsync(
        `const done = arguments[0];
         fetch("/index.html").then((r) => done(r.headers.get("content-security-policy")), (e) => done(String(e)));`,
      );
      assert.equal(
        policy,
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; font-src 'self'; connect-src 'self'; media-src 'self' asset:",
      );
    }));

  test("uncaught errors and unhandled rejections reach client_error", () =>
    withSession("page-errors", async (s) => {
      // A payload the page's own listener cannot read makes it throw inside the page's script.
      await s.emit("db:invalidated", { domains: 5 });
      await s.execute(`Promise.reject(new Error("nope-e2e")); return true;`);
      await waitFor("the error report", () =>
        /webview: TypeError: .* \(vorneth:\/\/localhost\/assets\/index-[\w-]+\.js:\d+\)/.test(s.logText()),
      );
      await waitFor("the rejection report", () => s.logText().includes("webview: unhandled rejection: Error: nope-e2e"));
    }));

  test("navigation away and new windows are refused", () =>
    withSession("page-navigation", async (s) => {
      for (const target of ["file:///etc/hostname", "https://example.invalid/", "asset://localhost/%2Fetc%2Fhostname"]) {
        await s.execute("location.href = arguments[0]; return true;", target);
        await sleep(500);
        assert.equal(await s.execute("return location.href"), "vorneth://localhost/index.html", target);
      }
      assert.equal(await s.execute(`return window.open("vorneth://localhost/index.html") === null`), true);
      const handles = await s.command("GET", "/window/handles");
      assert.equal(handles.length, 1);
    }));

  test("a right click opens no menu", () =>
    withSession("page-context-menu", async (s) => {
      const prevented = await s.execute(
        `const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
         document.querySelector("main").dispatchEvent(event);
         return event.defaultPrevented;`,
      );
      assert.equal(prevented, true);
      // Past the page's own refusal, a real right click must still open none of the view's menus.
      await s.execute(`window.__menuEvents = [];
        window.addEventListener("contextmenu", (event) => {
          event.stopImmediatePropagation();
          window.__menuEvents.push(event.defaultPrevented);
        }, { capture: true });`);
      const pid = s.programPid();
      const shownWindows = () => {
        try {
          return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), ""]).toString().trim().split("\n");
        } catch {
          return [];
        }
      };
      const before = shownWindows();
      assert.ok(before.length > 0, "the program's window is found");
      const rect = await s.command("GET", "/window/rect");
      execFileSync("xdotool", ["mousemove", String(rect.x + 400), String(rect.y + 300), "click", "3"]);
      await waitFor("the page to hear the right click", async () => (await s.execute("return window.__menuEvents")).length === 1);
      assert.deepEqual(await s.execute("return window.__menuEvents"), [false], "the page left the menu to the view");
      // One more round through the program's main loop, where a menu would have been shown.
      await s.invoke("window_is_maximized");
      assert.deepEqual(shownWindows(), before);
      await s.screenshot("after-right-click");
    }));
});

describe("file drop", () => {
  test("dropped files reach the page as paths, in order, and the view stays on its page", () =>
    withSession("file-drop", async (s) => {
      await s.recordEvents("shell:drag-drop");
      const files = [path.join(s.run, "a song.mid"), path.join(s.run, "b.mp3")];
      for (const file of files) writeFileSync(file, "x");
      // A file manager's window in the corner offers the files; the pointer drags them over.
      await dragFilesOntoWindow(files, async () => {
        const drops = await waitFor("the drop", async () => {
          const found = (await s.recordedEvents("shell:drag-drop")).filter((event) => event.type === "drop");
          return found.length > 0 && found;
        });
        assert.deepEqual(drops.map((event) => event.paths), [files]);
        const types = (await s.recordedEvents("shell:drag-drop")).map((event) => event.type);
        assert.equal(types[0], "enter");
        assert.equal(await s.execute("return location.href"), "vorneth://localhost/index.html");
      });
    }));
});

describe("asset scheme", () => {
  const prepare = (s) => {
    mkdirSync(path.join(s.mediaDir, "folder"), { recursive: true });
    writeFileSync(path.join(s.mediaDir, "cover.png"), pixel);
    writeFileSync(path.join(s.mediaDir, "name with spaces.png"), pixel);
    writeFileSync(path.join(s.dataDir, "secret.png"), pixel);
    mkdirSync(path.join(s.dataDir, "media2"), { recursive: true });
    writeFileSync(path.join(s.dataDir, "media2", "cover.png"), pixel);
    symlinkSync(path.join(s.dataDir, "secret.png"), path.join(s.mediaDir, "link-out.png"));
    symlinkSync(path.join(s.mediaDir, "cover.png"), path.join(s.mediaDir, "link-in.png"));
  };

  test("serves regular files inside the media folder and refuses every other path", () =>
    withSession(
      "asset-scheme",
      async (s) => {
        const enc = encodeURIComponent;
        const media = s.mediaDir;
        const cases = {
          "a file in the media folder": [`asset://localhost/${enc(`${media}/cover.png`)}`, "loaded"],
          "a name with spaces": [`asset://localhost/${enc(`${media}/name with spaces.png`)}`, "loaded"],
          "a symlink that stays inside": [`asset://localhost/${enc(`${media}/link-in.png`)}`, "loaded"],
          "a plain ..": [`asset://localhost/${enc(`${media}/../secret.png`)}`, "refused"],
          "an encoded ..": [`asset://localhost/${enc(media)}%2F%2E%2E%2Fsecret.png`, "refused"],
          "a symlink out": [`asset://localhost/${enc(`${media}/link-out.png`)}`, "refused"],
          "a sibling folder": [`asset://localhost/${enc(`${s.dataDir}/media2/cover.png`)}`, "refused"],
          "the folder itself": [`asset://localhost/${enc(`${media}/folder`)}`, "refused"],
          "another host": [`asset://elsewhere/${enc(`${media}/cover.png`)}`, "refused"],
        };
        const outcomes = await s.executeAsync(
          `const [cases, done] = arguments;
           const load = (url) => new Promise((resolve) => {
             const image = new Image();
             image.onload = () => resolve("loaded");
             image.onerror = () => resolve("refused");
             image.src = url;
           });
           Promise.all(Object.entries(cases).map(async ([name, [url]]) => [name, await load(url)]))
             .then((entries) => done(Object.fromEntries(entries)));`,
          cases,
        );
        assert.deepEqual(outcomes, Object.fromEntries(Object.entries(cases).map(([name, [, expected]]) => [name, expected])));
      },
      { prepare },
    ));
});

// End-to-end harness: the real program under the current X display (Xvfb), with a window
// manager, driven through WebKitWebDriver's W3C WebDriver endpoints. Each session gets fresh XDG
// folders under the build tree and leaves a screenshot there.
//
// A test file NAME.e2e.mjs beside this one becomes the ctest test e2e_NAME (label e2e):
//
//   before(startWindowManager); after(stopWindowManager);
//   test("...", async () => {
//     const s = await Session.start("case-name", { prepare: (s) => { /* files in s.mediaDir ... */ } });
//     try { assert.deepEqual(await s.invoke("window_is_maximized"), { ok: true, value: false }); }
//     finally { await s.close(); }
//   });
//
// `execute`/`executeAsync` run script in the page; `emit` sends an event down the backend's road;
// `recordEvents`/`recordedEvents` watch the page's deliveries; `logText` reads the day's log.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { createServer } from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const program = process.env.VORNETH_PROGRAM;
const artifacts = process.env.VORNETH_E2E_ARTIFACTS ?? path.join(here, "artifacts");
const driverPath = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
const ELEMENT = "element-6066-11e4-a6c3-a1b2c3d4e5f6";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, timeoutMs = 10000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

const BYTES_PER_SECOND = 48000 * 2 * 4;

// Makes ALSA's default device, for programs started from here on, play into a sink that takes
// 48 kHz stereo float audio at the pace of a sound card (a null device alone takes it as fast as
// it comes, which would run the song clock many times too fast), with the given capture device.
function useAlsaDefault(capture) {
  mkdirSync(artifacts, { recursive: true });
  const config = path.join(artifacts, "asoundrc");
  writeFileSync(
    config,
    `pcm.!default {
  type asym
  playback.pcm {
    type file
    slave.pcm { type null }
    file "|/usr/bin/python3 ${path.join(here, "paced_sink.py")} ${BYTES_PER_SECOND}"
    format "raw"
  }
  capture.pcm ${capture}
}
`,
  );
  process.env.ALSA_CONFIG_PATH = config;
}

// The paced sink, and no capture device, as on a machine without a microphone.
export function pacedAudioOutput() {
  useAlsaDefault("{ type hw card 57 }");
}

// As pacedAudioOutput, with a microphone: ALSA's default capture device reads a FIFO that
// paced_source.py fills at a sound card's pace, silence until `play(recording)` starts a recording
// (raw 48 kHz stereo float frames). `play` resolves, with the time, once the recording's first
// frames are on their way; `stop()` ends the feeder.
export function pacedAudioWithMicrophone() {
  mkdirSync(artifacts, { recursive: true });
  const fifo = path.join(artifacts, "microphone.fifo");
  rmSync(fifo, { force: true });
  execFileSync("mkfifo", [fifo]);
  useAlsaDefault(`{
    type file
    slave.pcm { type null }
    file "/dev/null"
    infile "${fifo}"
    format "raw"
  }`);
  const feeder = spawn("/usr/bin/python3", [path.join(here, "paced_source.py"), fifo, String(BYTES_PER_SECOND)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  return {
    play: (recording) =>
      new Promise((resolve) => {
        feeder.stdout.once("data", () => resolve(Date.now()));
        feeder.stdin.write(`play ${recording}\n`);
      }),
    stop: () => feeder.kill(),
  };
}

let windowManager;
// One window manager per test file: maximize and focus need one.
// A file manager's window in the screen's corner offers `files`; the pointer drags them onto the
// program's window and lets go. `afterDrop` runs while the offering window still exists.
export async function dragFilesOntoWindow(files, afterDrop) {
  const source = spawn("/usr/bin/python3", [path.join(here, "drag_source.py"), ...files], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    await new Promise((resolve) => source.stdout.once("data", resolve));
    await sleep(300);
    const pointer = (...args) => execFileSync("xdotool", args.map(String));
    pointer("mousemove", 60, 60);
    pointer("mousedown", 1);
    for (let step = 1; step <= 20; step++) {
      pointer("mousemove", 60 + step * 30, 60 + step * 20);
      await sleep(30);
    }
    await sleep(300);
    pointer("mouseup", 1);
    return await afterDrop();
  } finally {
    source.kill();
  }
}

// The first visible window titled `title`, once there is one.
function visibleWindow(title, timeoutMs) {
  return waitFor(
    `the ${title} dialog`,
    () => execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).toString().trim().split("\n")[0],
    timeoutMs,
  );
}

// Answers a real GTK file dialog titled `title` by typing the path into its location field.
export async function answerFileDialog(title, file) {
  const dialog = await visibleWindow(title);
  await sleep(300);
  execFileSync("xdotool", ["windowactivate", "--sync", dialog]);
  execFileSync("xdotool", ["key", "ctrl+l"]);
  await sleep(200);
  execFileSync("xdotool", ["key", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "5", file]);
  await sleep(200);
  execFileSync("xdotool", ["key", "Return"]);
}

// Presses a button of a native message dialog titled `title` by its mnemonic, e.g. "alt+k".
export async function answerMessageDialog(title, key) {
  const dialog = await visibleWindow(title, 30000);
  execFileSync("xdotool", ["windowactivate", "--sync", dialog]);
  execFileSync("xdotool", ["key", "--clearmodifiers", key]);
}

export async function importThroughDialog(s, file) {
  await s.click("[data-import-button]");
  await waitFor("the Import dialog", () => s.execute("return !!document.querySelector('[role=dialog]')"));
  await s.execute("document.querySelector('[data-drop-area]').click()");
  await answerFileDialog("Open", file);
  await waitFor("the dialog to close", () => s.execute("return !document.querySelector('[role=dialog]')"), 30000);
}

// An 8-bit RGB or RGBA PNG (as screenshots are) as {width, height, channels, pixels}.
export function readPng(file) {
  const data = readFileSync(file);
  let offset = 8;
  let width, height, channels;
  const compressed = [];
  while (offset < data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString("latin1", offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error("unsupported PNG");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      compressed.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(compressed));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

export function startWindowManager() {
  if (windowManager || !existsSync("/usr/bin/openbox")) return;
  windowManager = spawn("/usr/bin/openbox", [], { stdio: "ignore" });
}
export function stopWindowManager() {
  windowManager?.kill("SIGTERM");
  windowManager = undefined;
}

// A fresh artefact folder for one run, with the XDG folders the program reads.
export function runFolders(name) {
  const run = path.join(artifacts, name);
  rmSync(run, { recursive: true, force: true });
  const xdg = {
    XDG_DATA_HOME: path.join(run, "data"),
    XDG_CONFIG_HOME: path.join(run, "config"),
    XDG_STATE_HOME: path.join(run, "state"),
    XDG_CACHE_HOME: path.join(run, "cache"),
  };
  for (const folder of Object.values(xdg)) mkdirSync(folder, { recursive: true });
  return { run, xdg };
}

export class Session {
  static async start(name, { prepare, log = "info,vorneth=debug,vorneth_platform::shell=trace" } = {}) {
    const session = Session.#prepared(name, prepare);
    await session.#startDriver(log, []);
    await session.#createSession({ binary: path.join(here, "launch.sh"), args: [] });
    return session;
  }

  // Starts the program itself, not through the driver (which gives up while no window exists), so
  // that a test can answer what the program shows before its window; `attach` then opens the
  // WebDriver session on the window of the running program.
  static async launch(name, { prepare, log = "info,vorneth=debug,vorneth_platform::shell=trace" } = {}) {
    const session = Session.#prepared(name, prepare);
    session.log = log;
    session.inspectorPort = await freePort();
    session.launcher = spawn(path.join(here, "launch.sh"), [], {
      env: { ...session.#programEnvironment(log), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${session.inspectorPort}` },
      stdio: "ignore",
    });
    return session;
  }

  async attach() {
    await this.#startDriver(this.log, [`--target=127.0.0.1:${this.inspectorPort}`]);
    await this.#createSession({});
  }

  static #prepared(name, prepare) {
    const { run, xdg } = runFolders(name);
    const session = new Session(name, run, xdg);
    if (prepare) prepare(session);
    return session;
  }

  constructor(name, run, xdg) {
    this.name = name;
    this.run = run;
    this.xdg = xdg;
    this.dataDir = path.join(xdg.XDG_DATA_HOME, "app.vorneth.desktop");
    this.mediaDir = path.join(this.dataDir, "media");
    this.logDir = path.join(xdg.XDG_STATE_HOME, "app.vorneth.desktop", "logs");
  }

  #programEnvironment(log) {
    return {
      ...process.env,
      ...this.xdg,
      VORNETH_WEBVIEW_AUTOMATION: "1",
      VORNETH_LOG: log,
      VORNETH_E2E_PROGRAM: program,
      VORNETH_E2E_RUN: this.run,
    };
  }

  async #startDriver(log, args) {
    this.port = await freePort();
    this.driver = spawn(driverPath, [`--port=${this.port}`, ...args], {
      env: this.#programEnvironment(log),
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.driverLog = "";
    this.driver.stderr.on("data", (chunk) => (this.driverLog += chunk));
    await waitFor("the driver", () => this.#request("GET", "/status").then((v) => v.ready), 10000);
  }

  async #createSession(browserOptions) {
    this.startedAt = Date.now();
    const created = await this.#request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": browserOptions } },
    });
    this.id = created.sessionId;
    await waitFor("the page", () => this.execute("return !!window.__shell && !!document.querySelector('[data-screen]') && document.fonts.status === 'loaded'"), 15000);
    this.pageReadyAt = Date.now();
  }

  async #request(method, route, body, timeoutMs = 30000) {
    const response = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  command(method, route, body, timeoutMs) {
    return this.#request(method, `/session/${this.id}${route}`, body, timeoutMs);
  }

  async element(css) {
    const found = await this.command("POST", "/element", { using: "css selector", value: css });
    return found[ELEMENT] ?? Object.values(found)[0];
  }

  async click(css) {
    await this.command("POST", `/element/${await this.element(css)}/click`, {});
  }

  // W3C input actions of one source, e.g. pointer(["pointerMove", ...], ...) with a mouse.
  async pointer(...actions) {
    await this.command("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
  }

  async keys(...values) {
    const actions = values.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  execute(script, ...args) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, ...args) {
    return this.command("POST", "/execute/async", { script, args });
  }

  // Calls a command through the page's bridge: {ok, value} or {ok: false, error}.
  invoke(command, args = {}) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__shell.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error) }));`,
      command,
      args,
    );
  }

  // Sends an event down the backend's road to the page (allowed only under automation).
  emit(event, payload) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__shell.op("automation.emit", { event: arguments[0], payload: arguments[1] }).then(
         () => done(true), (error) => done(String(error)));`,
      event,
      payload,
    );
  }

  // Records the page's deliveries of `event` in window.__e2eEvents[event].
  recordEvents(event) {
    return this.execute(
      `window.__e2eEvents = window.__e2eEvents || {};
       window.__e2eEvents[arguments[0]] = [];
       window.__shell.listen(arguments[0], (payload) => window.__e2eEvents[arguments[0]].push(payload));`,
      event,
    );
  }

  recordedEvents(event) {
    return this.execute("return (window.__e2eEvents || {})[arguments[0]] || []", event);
  }

  // Returns the file's path.
  async screenshot(label = "end", { patience = 45000 } = {}) {
    // A minimized window never paints: the screenshot then gives up. When no frame is ready, as
    // right after a resize on a busy machine, WebKit answers an empty "unknown error": ask again.
    const take = () => this.command("GET", "/screenshot", undefined, 20000);
    const png = patience > 0 ? await waitFor(`the ${label} screenshot`, take, patience, 250) : await take();
    const file = path.join(this.run, `${label}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  // A picture for the README: kept as artifacts/docs/NAME.png, from where docs/ takes it. Pictures
  // decode asynchronously, so it waits until every image has been decoded and painted.
  async docsScreenshot(name) {
    const docs = path.join(artifacts, "..", "docs");
    mkdirSync(docs, { recursive: true });
    await this.executeAsync(`const done = arguments[arguments.length - 1];
      Promise.all([...document.images].map((image) => image.decode().catch(() => {})))
        .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`);
    copyFileSync(await this.screenshot(`docs-${name}`), path.join(docs, `${name}.png`));
  }

  logText() {
    if (!existsSync(this.logDir)) return "";
    return readdirSync(this.logDir)
      .map((file) => readFileSync(path.join(this.logDir, file), "utf8"))
      .join("");
  }

  programPid() {
    const file = path.join(this.run, "pid");
    return existsSync(file) ? Number(readFileSync(file, "utf8")) : undefined;
  }

  // {code, endedAt} once the program has ended.
  programExit() {
    const file = path.join(this.run, "exit");
    if (!existsSync(file)) return undefined;
    const [code, endedAt] = readFileSync(file, "utf8").trim().split(" ").map(Number);
    return { code, endedAt };
  }

  async close() {
    try {
      // Only for the record: a window left minimized gets one try.
      if (!this.programExit()) await this.screenshot("end", { patience: 0 });
    } catch {
      // The page may be gone already; the run folder still holds the logs.
    }
    try {
      if (this.id) await this.#request("DELETE", `/session/${this.id}`, undefined, 10000);
    } catch {
      // The program may have ended on its own.
    }
    const pid = this.programPid();
    if (pid && !this.programExit()) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // Already gone.
      }
    }
    // A test that reuses this data folder must find it as the program left it at exit: the
    // database's -wal and -shm files vanish during its last checkpoint.
    let stuck;
    if (pid) {
      await waitFor("the program to end after SIGTERM", () => this.programExit() || !alive(pid), 20000).catch((error) => {
        stuck = error;
        process.kill(pid, "SIGKILL");
      });
    }
    if (this.driver) {
      this.driver.kill("SIGTERM");
      writeFileSync(path.join(this.run, "driver.log"), this.driverLog);
    }
    dropPianoCache(this.run);
    if (stuck) throw stuck;
  }
}

// The driver may end the launcher before it records the exit, so the process itself is asked.
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The decoded piano (about 600 MB a run) is rebuilt by every fresh data folder; keeping it in each
// run's artefacts would fill the disk in one suite.
function dropPianoCache(run) {
  const data = path.join(run, "data", "app.vorneth.desktop");
  if (!existsSync(data)) return;
  for (const name of readdirSync(data)) {
    if (name.startsWith("piano.pcm16")) rmSync(path.join(data, name), { force: true });
  }
}

// Pixels of a screenshot region that carry the hand colours: teal for the left, pink for the right.
export function handPixels(file, region) {
  const { width, channels, pixels } = readPng(file);
  const counts = { left: 0, right: 0, held: 0 };
  for (let y = Math.round(region.top); y < Math.round(region.top + region.height); y++) {
    for (let x = Math.round(region.left); x < Math.round(region.left + region.width); x++) {
      const o = (y * width + x) * channels;
      const [r, g, b] = [pixels[o], pixels[o + 1], pixels[o + 2]];
      if (g > 90 && b > 70 && r < g - 50 && Math.abs(g - b) < 60) counts.left++;
      if (r > 110 && r > g + 60 && b > g) counts.right++;
      if (r > 200 && g > 160 && b < 90) counts.held++;
    }
  }
  return counts;
}

// Test switch of the page: from now on canvases refuse the given context kinds (all of WebGL by
// default) and WebGL contexts the given extensions, as on a machine without them. Set it before
// the view that draws is opened.
export function refuseWebGL(s, { contexts = ["webgl2", "webgl", "experimental-webgl"], extensions = [] } = {}) {
  return s.execute(
    `const [contexts, extensions] = [new Set(arguments[0]), new Set(arguments[1])];
     const getContext = HTMLCanvasElement.prototype.getContext;
     HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
       return contexts.has(kind) ? null : getContext.call(this, kind, ...rest);
     };
     for (const api of [WebGLRenderingContext, WebGL2RenderingContext]) {
       const getExtension = api.prototype.getExtension;
       api.prototype.getExtension = function (name) {
         return extensions.has(name) ? null : getExtension.call(this, name);
       };
     }`,
    contexts,
    extensions,
  );
}

// Keeps the page's console errors, each as one line of text, in window.__consoleErrors.
export function recordConsoleErrors(s) {
  return s.execute(`window.__consoleErrors = [];
    const original = console.error.bind(console);
    console.error = (...parts) => {
      window.__consoleErrors.push(parts.map((part) => (part instanceof Error ? part.message : String(part))).join(" "));
      original(...parts);
    };`);
}

// One program and WebDriver session for the body, closed whatever the body does.
export async function withSession(name, body, options) {
  const session = await Session.start(name, options);
  try {
    await body(session);
  } finally {
    await session.close();
  }
}

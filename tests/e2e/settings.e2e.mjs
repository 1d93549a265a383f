// The Settings dialog on the real program. Switching on local network access starts a server on
// every interface and advertises it by mDNS, so this file runs itself again inside a network
// namespace of its own: loopback plus one veth pair with a private address and a default route,
// which gives the computer a "LAN address" that leads nowhere. The simulated device reaches the
// server at that address, as a phone on the Wi-Fi would.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, existsSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { once } from "node:events";
import tls from "node:tls";
import { fileURLToPath } from "node:url";
import {
  readPng,
  startWindowManager,
  stopWindowManager,
  waitFor,
  withSession,
} from "./harness.mjs";

const self = fileURLToPath(import.meta.url);
const INSIDE = "VORNETH_E2E_PRIVATE_NETWORK";
const LAN_ADDRESS = "10.213.1.2";
const NETWORK_SETUP = [
  "ip link set lo up",
  "ip link add vlan0 type veth peer name vlan1",
  `ip addr add ${LAN_ADDRESS}/24 dev vlan0`,
  "ip link set vlan0 up",
  "ip link set vlan1 up",
  "ip route add default via 10.213.1.1 dev vlan0",
].join(" && ");

// The namespace needs root, or an unprivileged user namespace to be root in.
function namespaceCommand() {
  for (const flags of [["--net"], ["--user", "--map-root-user", "--net"]]) {
    if (spawnSync("unshare", [...flags, "sh", "-c", NETWORK_SETUP], { stdio: "ignore" }).status === 0) return flags;
  }
  return null;
}

if (process.env[INSIDE] !== "1") {
  test("the Settings dialog, in a network namespace of its own", async (t) => {
    const flags = namespaceCommand();
    if (!flags) return t.skip("cannot make a network namespace here");
    // The inner run is a test run of its own, not a child of this one.
    const env = { ...process.env, [INSIDE]: "1" };
    delete env.NODE_TEST_CONTEXT;
    const run = spawn(
      "unshare",
      [...flags, "sh", "-c", `${NETWORK_SETUP} && exec "$0" "$@"`, process.execPath, "--test", "--test-reporter=spec", "--test-concurrency=1", self],
      { env, stdio: ["ignore", "inherit", "inherit"] },
    );
    const [code] = await once(run, "exit");
    assert.equal(code, 0, "the run inside the namespace failed (its report is above)");
  });
} else {
  before(startWindowManager);
  after(stopWindowManager);
  describe("settings", settingsTests);
}

const readClipboard = () => execFileSync("xclip", ["-selection", "clipboard", "-o"]).toString();

async function clipboardAfter(s, css, expected) {
  await s.click(css);
  return waitFor(`the clipboard to hold ${JSON.stringify(expected).slice(0, 40)}`, () => readClipboard() === expected && expected);
}

// Copy buttons say "Copied" only for a while: the page records each one that said it.
function recordCopied(s) {
  return s.execute(`window.__copied = [];
    new MutationObserver(() => {
      for (const button of document.querySelectorAll('[data-copy]')) {
        if (button.textContent === 'Copied' && !window.__copied.includes(button.dataset.copy)) window.__copied.push(button.dataset.copy);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });`);
}

const saidCopied = (s, label) => waitFor(`"${label}" to say Copied`, () => s.execute("return window.__copied.includes(arguments[0])", label));

async function openSettings(s) {
  await s.click('button[aria-label="Settings"]');
  await waitFor("the Settings dialog", () => s.execute("return !!document.querySelector('[role=dialog][aria-label=Settings]')"));
  // Off the button, so that its tooltip stays away from the screenshots.
  await s.pointer({ type: "pointerMove", x: 640, y: 700, origin: "viewport" });
}

async function openPane(s, label) {
  await s.click(`[data-settings-tab="${label}"]`);
  await waitFor(`the ${label} pane`, () =>
    s.execute("return document.querySelector('[data-settings-pane]')?.dataset.settingsPane === arguments[0]", label),
  );
}

const text = (s, css) => s.execute("return document.querySelector(arguments[0])?.textContent ?? null", css);
const api = async (s) => (await s.invoke("api_info")).value;

// A screenshot of what the page shows now: the page paints a frame or two after its DOM changes.
async function settledScreenshot(s, label) {
  await s.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  return s.screenshot(label);
}

async function paneScreenshot(s, label) {
  const file = await settledScreenshot(s, label);
  const { width, height } = readPng(file);
  assert.deepEqual({ width, height }, { width: 1280, height: 800 }, `${label} is 1280×800`);
}

// A file manager of our own as the desktop's default for folders: it records what it is asked to
// open, so "Show logs" is checked through the real opener.
function installFolderOpener(s) {
  const opener = path.join(s.run, "open-folder");
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${opener}.log"\n`);
  chmodSync(opener, 0o755);
  const applications = path.join(s.xdg.XDG_DATA_HOME, "applications");
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    path.join(applications, "e2e-folders.desktop"),
    `[Desktop Entry]\nType=Application\nName=Folders\nExec=${opener} %u\nMimeType=inode/directory;\nNoDisplay=true\n`,
  );
  writeFileSync(path.join(s.xdg.XDG_CONFIG_HOME, "mimeapps.list"), "[Default Applications]\ninode/directory=e2e-folders.desktop\n");
}

const openedFolders = (s) => {
  const log = path.join(s.run, "open-folder.log");
  return existsSync(log) ? readFileSync(log, "utf8").trim().split("\n") : [];
};

// A device that scanned the code: it trusts only the certificate the code names, and introduces
// itself with its name through the handshake.
async function deviceHandshake(payload, deviceName) {
  const socket = tls.connect({ host: payload.host, port: payload.port, rejectUnauthorized: false, ALPNProtocols: ["http/1.1"] });
  try {
    await once(socket, "secureConnect");
    const fingerprint = socket.getPeerCertificate().fingerprint256.replaceAll(":", "").toLowerCase();
    assert.equal(fingerprint, payload.fingerprint, "the server shows the certificate the code names");
    const body = JSON.stringify({ deviceName });
    socket.end(
      `POST /v1/handshake HTTP/1.1\r\nHost: ${payload.host}:${payload.port}\r\nAuthorization: Bearer ${payload.token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
    );
    let answer = "";
    for await (const chunk of socket) answer += chunk;
    return answer;
  } finally {
    socket.destroy();
  }
}

function settingsTests() {
  test("every pane opens from the navigation; the Local API pane shows, reveals and copies; Privacy and Logs act", () =>
    withSession(
      "settings-panes",
      async (s) => {
        await openSettings(s);
        const info = await api(s);
        assert.equal(await text(s, '[aria-current="page"]'), "Local API", "the dialog opens on Local API");
        assert.match(await text(s, "[data-app-version]"), /^vorneth \S+$/);
        assert.equal(await text(s, '[data-api-row="Base URL"] [data-value]'), info.baseUrl);
        assert.equal(await text(s, '[data-api-row="MCP URL"] [data-value]'), info.mcpUrl);
        assert.equal(await text(s, '[data-api-row="Token"] [data-value]'), info.token.slice(0, 6) + "\u2022".repeat(24));
        await paneScreenshot(s, "pane-local-api-1280x800");

        const command = `claude mcp add --transport http vorneth ${info.mcpUrl} --header "Authorization: Bearer ${info.token}"`;
        await recordCopied(s);
        await clipboardAfter(s, '[data-copy="Copy command"]', command);
        await saidCopied(s, "Copy command");
        assert.ok(!(await text(s, "[data-command]")).includes(info.token), "the shown command keeps the token hidden");
        await clipboardAfter(s, '[data-api-row="Token"] [data-copy]', info.token);
        await s.click('[aria-label="Show token"]');
        assert.equal(await text(s, '[data-api-row="Token"] [data-value]'), info.token);
        await clipboardAfter(s, '[data-api-row="Base URL"] [data-copy]', info.baseUrl);

        await openPane(s, "Local network");
        await paneScreenshot(s, "pane-local-network-1280x800");

        await openPane(s, "Privacy");
        const privacy = '[role=switch][aria-label="Send anonymous usage events"]';
        const before = (await s.invoke("telemetry_enabled")).value;
        assert.equal(await s.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", privacy), String(before));
        await paneScreenshot(s, "pane-privacy-1280x800");
        for (const expected of [!before, before]) {
          await s.click(privacy);
          await waitFor(`analytics ${expected ? "on" : "off"}`, async () => (await s.invoke("telemetry_enabled")).value === expected);
          await waitFor("the switch to follow", async () =>
            (await s.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", privacy)) === String(expected),
          );
        }

        await openPane(s, "Logs");
        await paneScreenshot(s, "pane-logs-1280x800");
        await s.click("[data-show-logs]");
        const opened = await waitFor("the opener to be asked", () => openedFolders(s).length > 0 && openedFolders(s));
        assert.deepEqual(opened.map((target) => target.replace(/^file:\/\//, "")), [realpathSync(s.logDir)]);
        assert.equal(await text(s, "[data-error]"), null);

        await openPane(s, "Local API");
        await s.keys("\uE00C");
        await waitFor("Escape to close the dialog", () => s.execute("return !document.querySelector('[role=dialog]')"));
        await openSettings(s);
        assert.equal(await text(s, '[aria-current="page"]'), "Local API", "reopening starts on Local API");
      },
      { prepare: installFolderOpener },
    ));

  test("local network: the switch serves, a scanned code pairs a named device, removal and a failed switch", () =>
    withSession("settings-lan", async (s) => {
      const lanSwitch = '[role=switch][aria-label="Serve on the local network"]';
      await openSettings(s);
      await openPane(s, "Local network");
      assert.equal((await api(s)).lan.port, null);
      assert.equal(await s.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", lanSwitch), "false");
      assert.equal(await s.execute("return !!document.querySelector('[data-lan-dot]')"), false);

      await s.click(lanSwitch);
      const info = await waitFor("the LAN server", async () => {
        const current = await api(s);
        return current.lan.port !== null && current;
      });
      assert.equal(info.lan.host, LAN_ADDRESS);
      await waitFor("the status line", async () => (await text(s, "[data-lan-status]")) === `Serving at https://${LAN_ADDRESS}:${info.lan.port}`);
      assert.equal(await s.execute("return !!document.querySelector('[data-lan-dot]')"), true);
      assert.equal(await s.execute("return document.querySelector('[data-pair]').disabled"), false);

      await s.click("[data-pair]");
      await waitFor("the pairing code", () =>
        s.execute("const img = document.querySelector('[data-pairing-code]'); return !!img && img.complete && img.naturalWidth > 0"),
      );
      assert.ok((await s.execute("return document.querySelector('[data-pairing-code]').src")).startsWith("data:image/svg+xml"));
      const shot = await settledScreenshot(s, "pane-local-network-pairing-1280x800");
      await recordCopied(s);
      await s.click('[data-copy="Copy pairing code"]');
      const payloadText = await waitFor("the pairing payload on the clipboard", () => {
        const copied = readClipboard();
        return copied.includes('"token"') && copied;
      });
      await saidCopied(s, "Copy pairing code");
      const decoded = execFileSync("zbarimg", ["--quiet", "--nodbus", "--raw", shot], { stdio: ["ignore", "pipe", "pipe"] }).toString().replace(/\n$/, "");
      assert.equal(decoded, payloadText, "the code on screen carries the pairing payload");
      const payload = JSON.parse(payloadText);
      assert.equal(payload.port, info.lan.port);
      assert.equal(payload.host, LAN_ADDRESS);
      assert.equal(payload.fingerprint, info.lan.fingerprint);
      assert.equal(await text(s, "[data-device-name]"), "Waiting for a device to scan");

      const name = "Ada's <b>phone</b>";
      assert.match(await deviceHandshake(payload, name), /^HTTP\/1\.1 200/);
      await waitFor("Paired with the name", async () => (await text(s, "[data-paired]")) === `Paired with ${name}.`);
      assert.equal(await s.execute("return document.querySelector('[data-pairing] b')"), null, "the name stays text");
      assert.equal(await text(s, "[data-device-name]"), name);
      await settledScreenshot(s, "pane-local-network-paired-1280x800");

      await s.click(`[aria-label="Remove ${name}"]`);
      await waitFor("the device to leave the list", () => s.execute("return document.querySelectorAll('[data-device]').length === 0"));
      assert.deepEqual((await s.invoke("api_list_devices")).value, []);

      // Off, then on again while the setting cannot be saved: the switch stays off and says why.
      await s.click(lanSwitch);
      await waitFor("the LAN server to stop", async () => (await api(s)).lan.port === null);
      await waitFor("the switch off", async () =>
        (await s.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", lanSwitch)) === "false",
      );
      assert.equal(await text(s, "[data-lan-status]"), null, "no status line while off");
      assert.equal(await s.execute("return !!document.querySelector('[data-lan-dot]')"), false);
      const settingsFile = path.join(s.dataDir, "api_settings.json");
      rmSync(settingsFile, { force: true });
      mkdirSync(settingsFile);
      await s.click(lanSwitch);
      const error = await waitFor("the switch's error", () => text(s, "[data-error]"));
      assert.match(error, /api_settings\.json/);
      assert.equal(
        await s.execute("return document.querySelector(arguments[0]).parentElement.contains(document.querySelector('[data-error]'))", lanSwitch),
        true,
        "the error sits beside the switch",
      );
      assert.equal(await s.execute("return document.querySelector(arguments[0]).getAttribute('aria-checked')", lanSwitch), "false");
      assert.equal((await api(s)).lan.enabled, false);
      await settledScreenshot(s, "pane-local-network-error-1280x800");
      rmSync(settingsFile, { recursive: true });
      await s.click(lanSwitch);
      await waitFor("the switch on", async () => (await api(s)).lan.port !== null);
      await waitFor("the error cleared", async () => (await text(s, "[data-error]")) === null);
    }));
}

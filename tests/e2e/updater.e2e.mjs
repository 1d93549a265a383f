// The updater on the real program: a release server over HTTPS on the loopback address (a
// throw-away certificate authority) offers releases signed with a throw-away minisign key; the
// library header shows each phase, and a click on the update installs it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Session, startWindowManager, stopWindowManager, waitFor } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const updaterTests = path.join(here, "..", "..", "app", "updater", "tests");
const artifacts = process.env.VORNETH_E2E_ARTIFACTS ?? path.join(here, "artifacts");
const root = path.join(artifacts, "release-server");
let server;

const base64 = (bytes) => Buffer.from(bytes).toString("base64");
const serverFile = (name) => path.join(root, name);

function setRoutes(routes) {
  writeFileSync(serverFile("routes.tmp"), JSON.stringify(routes));
  renameSync(serverFile("routes.tmp"), serverFile("routes.json"));
}

// Puts a release and a manifest offering it; the signature covers `signed`, the server hands out
// `served`.
function offer(version, { signed, served = signed, gate } = {}) {
  writeFileSync(serverFile("release.bin"), signed);
  execFileSync("minisign", ["-S", "-s", serverFile("key.sec"), "-m", serverFile("release.bin"), "-x", serverFile("release.minisig"), "-t", `version:${version}`]);
  writeFileSync(serverFile("release.bin"), served);
  const url = `https://127.0.0.1:${readFileSync(serverFile("port"), "utf8")}/release.bin`;
  const manifest = { version, platforms: { "linux-x86_64-installer": { url, signature: base64(readFileSync(serverFile("release.minisig"))) } } };
  writeFileSync(serverFile("latest-linux.json"), JSON.stringify(manifest));
  setRoutes({
    "/latest-linux.json": { file: "latest-linux.json" },
    "/release.bin": gate ? { file: "release.bin", gate } : { file: "release.bin" },
  });
}

before(async () => {
  startWindowManager();
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  execFileSync(path.join(updaterTests, "make_test_ca.sh"), [root]);
  execFileSync("minisign", ["-G", "-W", "-f", "-p", serverFile("key.pub"), "-s", serverFile("key.sec")]);
  setRoutes({});
  server = spawn("/usr/bin/python3", [path.join(updaterTests, "release_server.py"), root], { stdio: "ignore" });
  await waitFor("the release server", () => existsSync(serverFile("port")));
  const port = readFileSync(serverFile("port"), "utf8");
  process.env.VORNETH_UPDATER_MANIFEST_URL = `https://127.0.0.1:${port}/latest-linux.json`;
  process.env.VORNETH_UPDATER_PUBKEY = base64(readFileSync(serverFile("key.pub")));
  process.env.VORNETH_UPDATER_CA_FILE = serverFile("ca.pem");
});

after(() => {
  server?.kill("SIGTERM");
  stopWindowManager();
});

const itemText = (s) => s.execute("const item = document.querySelector('[data-updater-item]'); return item ? item.textContent : null");

function nextVersions(version) {
  const [major] = version.split(".").map(Number);
  return [`${major + 1}.0.0`, `${major + 2}.0.0`];
}

test("checks show their phase in the library header; a click installs the verified update", async () => {
  const tmp = path.join(artifacts, "updater-tmp");
  rmSync(tmp, { recursive: true, force: true });
  mkdirSync(tmp, { recursive: true });
  process.env.TMPDIR = tmp;
  const s = await Session.start("updater");
  try {
    const version = await s.execute("return window.__shell.op('app.version', {})");
    const [tampered, newer] = nextVersions(version);
    await s.recordEvents("updater:state");

    // The running version: "Up to date", which hides itself after six seconds.
    offer(version, { signed: "#!/bin/sh\n" });
    assert.deepEqual(await s.invoke("updater_check"), { ok: true, value: null });
    await waitFor("Up to date", async () => (await itemText(s)) === "Up to date");
    const shownAt = Date.now();
    await waitFor("the notice to hide", async () => (await itemText(s)) === null, 15000);
    assert.ok(Date.now() - shownAt >= 3000, "the notice stays for its time");

    // Bytes that are not the signed ones never stage.
    offer(tampered, { signed: "#!/bin/sh\necho good\n", served: "#!/bin/sh\necho evil\n" });
    await s.invoke("updater_check");
    await waitFor("the failure", async () => (await itemText(s)) === "Update check failed");
    const phases = (await s.recordedEvents("updater:state")).map((record) => record.phase);
    assert.deepEqual(phases.at(-1), { kind: "failed", message: `Could not download v${tampered}` });
    assert.deepEqual(phases.at(-2), { kind: "downloading", version: tampered });
    await waitFor("the log line", () => s.logText().includes(`download of v${tampered} failed: The signature verification failed`));

    // A newer release: downloading, held until the test has seen it, then ready.
    const marker = path.join(tmp, "installer-ran");
    offer(newer, { signed: `#!/bin/sh\necho "$@" > '${marker}'\n`, gate: "open" });
    await s.invoke("updater_check");
    await waitFor("downloading", async () => (await itemText(s)) === `Downloading v${newer}`);
    writeFileSync(serverFile("open"), "");
    await waitFor("ready", async () => (await itemText(s)) === `Update to v${newer}`);
    await s.screenshot("ready");

    // The program may end before the driver's answer comes back.
    await s.execute("setTimeout(() => document.querySelector('[data-updater-item]').click(), 100)").catch(() => {});
    await waitFor("the program to end", () => s.programExit(), 15000);
    assert.equal(s.programExit().code, 0);
    await waitFor("the installer", () => existsSync(marker) && readFileSync(marker, "utf8").length > 0);
    assert.equal(readFileSync(marker, "utf8"), "/P /UPDATE /R /ARGS\n");
    assert.ok(s.logText().includes(`installing v${newer}`));
    assert.ok(!s.logText().includes("exit: "), "the process ended before the exit path's line");
  } finally {
    delete process.env.TMPDIR;
    await s.close();
  }
});

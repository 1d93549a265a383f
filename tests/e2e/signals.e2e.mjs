// Logout, shutdown and Ctrl+C: the program, started as a user starts it, ends through its exit path.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { program, waitFor } from "./harness.mjs";

const artifacts = process.env.VORNETH_E2E_ARTIFACTS ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "artifacts");

function logText(logs) {
  if (!existsSync(logs)) return "";
  return readdirSync(logs)
    .map((file) => readFileSync(path.join(logs, file), "utf8"))
    .join("");
}

describe("termination signals", () => {
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    test(`${signal} logs the exit line and ends with code 0`, async () => {
      const run = path.join(artifacts, `signal-${signal}`);
      rmSync(run, { recursive: true, force: true });
      const xdg = {
        XDG_DATA_HOME: path.join(run, "data"),
        XDG_CONFIG_HOME: path.join(run, "config"),
        XDG_STATE_HOME: path.join(run, "state"),
        XDG_CACHE_HOME: path.join(run, "cache"),
      };
      for (const folder of Object.values(xdg)) mkdirSync(folder, { recursive: true });
      const logs = path.join(xdg.XDG_STATE_HOME, "app.vorneth.desktop", "logs");

      const child = spawn(program, [], { env: { ...process.env, ...xdg, VORNETH_LOG: "info,vorneth=debug" }, stdio: "ignore" });
      const ended = new Promise((resolve) => child.once("exit", (code, killedBy) => resolve({ code, killedBy })));
      try {
        await waitFor("the main window", () => logText(logs).includes("main window shown"), 120000);
        child.kill(signal);
        const { code, killedBy } = await ended;
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
        const text = logText(logs);
        assert.match(text, new RegExp(`${signal}: exiting`));
        assert.match(text, /exit: NoUpdate/);
      } finally {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    });
  }
});
